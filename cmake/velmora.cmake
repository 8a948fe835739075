# velmora_library(NAME FOLDER DEPS ...): a static library `velmora_NAME` from every .cpp below
# FOLDER. Folders without sources yet make no library, so the tree builds while subsystems land.
set(VELMORA_ALL_LIBRARIES "" CACHE INTERNAL "")
function(velmora_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(velmora_${name} STATIC ${sources})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(deps "")
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep} OR NOT dep MATCHES "^velmora_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  target_link_libraries(velmora_${name} PUBLIC ${deps})
  # Libraries are linked in dependency order: later (higher) subsystems first.
  set(VELMORA_ALL_LIBRARIES velmora_${name} ${VELMORA_ALL_LIBRARIES} CACHE INTERNAL "")
endfunction()

# velmora_test_program(NAME FOLDER): one GoogleTest program `velmora_NAME_tests` from every
# *_test.cpp below FOLDER, linked with every library, each test registered with ctest.
function(velmora_test_program name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(velmora_${name}_tests ${sources})
  target_include_directories(velmora_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(velmora_${name}_tests PRIVATE ${VELMORA_ALL_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(velmora_${name}_tests PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(velmora_${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELMORA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
