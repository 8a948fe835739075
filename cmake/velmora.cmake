# velmora_library(NAME FOLDER DEPS ...): a static library `velmora_NAME` from every .cpp below
# FOLDER, linked with DEPS. Rows go bottom to top: a folder without sources or a dependency not
# defined above stops the configure, naming what is missing.
set(VELMORA_ALL_LIBRARIES "" CACHE INTERNAL "")
set_property(GLOBAL PROPERTY VELMORA_LAYER_TARGETS "")

function(_velmora_require_sources out caller folder glob)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/${glob})
  if(NOT sources)
    message(FATAL_ERROR "${caller}: no ${glob} files below ${folder}")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(_velmora_require_targets caller)
  foreach(dep IN LISTS ARGN)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${caller}: dependency ${dep} is not defined (its row or find_package must come first)")
    endif()
  endforeach()
endfunction()

# Records TARGET's folder for the include-layer check; its dependencies are read at the end of
# the configure, when every target_link_libraries has run.
function(_velmora_record_layer target kind folder)
  set_property(TARGET ${target} PROPERTY VELMORA_LAYER_KIND ${kind})
  set_property(TARGET ${target} PROPERTY VELMORA_LAYER_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY VELMORA_LAYER_TARGETS ${target})
endfunction()

function(velmora_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _velmora_require_sources(sources "velmora_library(${name})" ${folder} *.cpp)
  _velmora_require_targets("velmora_library(${name})" ${ARG_DEPS})
  add_library(velmora_${name} STATIC ${sources})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velmora_${name} PUBLIC ${ARG_DEPS})
  _velmora_record_layer(velmora_${name} library ${folder})
  # Libraries are linked in dependency order: later (higher) subsystems first.
  set(VELMORA_ALL_LIBRARIES velmora_${name} ${VELMORA_ALL_LIBRARIES} CACHE INTERNAL "")
endfunction()

# velmora_test_program(NAME FOLDER [DEPS ...]): one GoogleTest program `velmora_NAME_tests` from
# every .cpp below FOLDER, each test registered with ctest. It links DEPS, or without DEPS the
# library `velmora_NAME`, and what those bring; list a higher library only when the tests use it.
function(velmora_test_program name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT ARG_DEPS)
    set(ARG_DEPS velmora_${name})
  endif()
  _velmora_require_sources(sources "velmora_test_program(${name})" ${folder} *.cpp)
  _velmora_require_targets("velmora_test_program(${name})" ${ARG_DEPS})
  add_executable(velmora_${name}_tests ${sources})
  target_include_directories(velmora_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(velmora_${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(velmora_${name}_tests PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  _velmora_record_layer(velmora_${name}_tests tests ${folder})
  gtest_discover_tests(velmora_${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELMORA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# The include-layer check's map: one line per library and test program, "kind target folder
# deps...", with the velmora_ targets it links directly. Written once the whole tree is configured.
function(_velmora_write_layers)
  get_property(targets GLOBAL PROPERTY VELMORA_LAYER_TARGETS)
  set(text "source\t${CMAKE_SOURCE_DIR}\n")
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} VELMORA_LAYER_KIND)
    get_target_property(folder ${target} VELMORA_LAYER_FOLDER)
    get_target_property(links ${target} LINK_LIBRARIES)
    set(deps "")
    foreach(link IN LISTS links)
      if(link MATCHES "^velmora_")
        list(APPEND deps ${link})
      endif()
    endforeach()
    list(JOIN deps " " deps)
    string(APPEND text "${kind}\t${target}\t${folder}\t${deps}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/velmora_layers.tsv CONTENT "${text}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _velmora_write_layers)
