# The desktop shell (src/shell, GTK 3 + WebKitGTK 4.1) and the embedded front end.
# Only velmora_shell links GTK and WebKit; the core libraries stay free of them.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# The front end: built from frontend/ by the project build into the build folder, and embedded
# from there. scripts/setup installs its npm packages; without them (or without npm) the build
# embeds the placeholder page instead and says so.
set(VELMORA_FRONTEND_BUILD_DIR ${CMAKE_BINARY_DIR}/frontend-dist)
find_program(NPM_PROGRAM npm)
if(EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/node_modules AND NPM_PROGRAM)
  set(velmora_frontend_default ${VELMORA_FRONTEND_BUILD_DIR})
else()
  set(velmora_frontend_default ${CMAKE_SOURCE_DIR}/resources/placeholder-ui)
  message(STATUS "frontend/node_modules missing (run scripts/setup): embedding the placeholder page")
endif()
set(VELMORA_FRONTEND_DIR ${velmora_frontend_default} CACHE PATH
    "Folder of front-end files embedded into the program")
if(VELMORA_FRONTEND_DIR STREQUAL VELMORA_FRONTEND_BUILD_DIR)
  file(GLOB_RECURSE velmora_frontend_sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/frontend/src/* ${CMAKE_SOURCE_DIR}/frontend/public/*)
  set(VELMORA_FRONTEND_STAMP ${VELMORA_FRONTEND_BUILD_DIR}.stamp)
  add_custom_command(
    OUTPUT ${VELMORA_FRONTEND_STAMP}
    COMMAND ${NPM_PROGRAM} --prefix ${CMAKE_SOURCE_DIR}/frontend run build --
            --outDir ${VELMORA_FRONTEND_BUILD_DIR} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${VELMORA_FRONTEND_STAMP}
    DEPENDS ${velmora_frontend_sources} ${CMAKE_SOURCE_DIR}/frontend/index.html
            ${CMAKE_SOURCE_DIR}/frontend/package.json ${CMAKE_SOURCE_DIR}/frontend/package-lock.json
            ${CMAKE_SOURCE_DIR}/frontend/vite.config.ts ${CMAKE_SOURCE_DIR}/frontend/tsconfig.json
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
    COMMENT "Building the front end")
endif()
# The update service's host and the minisign public key (Base64 of the two-line key file) that
# releases are signed with. Without a key the updater refuses to install anything.
set(VELMORA_UPDATE_HOST "updates.velmora.invalid" CACHE STRING "Host of the HTTPS update endpoint")
set(VELMORA_UPDATE_PUBKEY "" CACHE STRING "Base64 minisign public key of release signatures")

# Build-time generator of the embedded table (no GTK: only the hash layout, Brotli, libsodium).
add_executable(velmora_embed_frontend ${CMAKE_SOURCE_DIR}/tools/embed/embed_frontend.cpp
                                      ${CMAKE_SOURCE_DIR}/src/shell/perfect_hash.cpp)
target_include_directories(velmora_embed_frontend PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmora_embed_frontend PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

# velmora_embed(FOLDER FUNCTION OUT_CPP): generates the table of FOLDER as FUNCTION().
function(velmora_embed folder function out_cpp)
  if(folder STREQUAL VELMORA_FRONTEND_BUILD_DIR)
    # Made during the build: its stamp stands for its files.
    set(inputs ${VELMORA_FRONTEND_STAMP})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  endif()
  set(cpp ${CMAKE_BINARY_DIR}/generated/${function}.cpp)
  set(bin ${CMAKE_BINARY_DIR}/generated/${function}.bin)
  add_custom_command(
    OUTPUT ${cpp} ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND velmora_embed_frontend ${folder} ${cpp} ${bin} ${function}
    DEPENDS velmora_embed_frontend ${inputs}
    COMMENT "Embedding ${folder}")
  set_source_files_properties(${cpp} PROPERTIES OBJECT_DEPENDS ${bin})
  set(${out_cpp} ${cpp} PARENT_SCOPE)
endfunction()

if(TARGET velmora_shell)
  target_link_libraries(velmora_shell PUBLIC PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLI PkgConfig::SODIUM)
  target_compile_definitions(velmora_shell PRIVATE VELMORA_UPDATE_HOST="${VELMORA_UPDATE_HOST}"
                                                   VELMORA_UPDATE_PUBKEY="${VELMORA_UPDATE_PUBKEY}")
  velmora_embed(${VELMORA_FRONTEND_DIR} compiled_frontend_files frontend_cpp)
  target_sources(velmora_shell PRIVATE ${frontend_cpp})
endif()

# The shell's test programs: unit tests (with a fixture front end embedded by the real
# generator) and the end-to-end test of the real program under Xvfb and WebDriver.
function(velmora_shell_tests)
  velmora_test_program(shell tests/shell)
  if(TARGET velmora_shell_tests)
    velmora_embed(${CMAKE_SOURCE_DIR}/tests/shell/fixture_frontend fixture_frontend_files fixture_cpp)
    target_sources(velmora_shell_tests PRIVATE ${fixture_cpp})
  endif()
  # The end-to-end tests also build a development engine pack's PDF (pdf_runs/dev_pack.h).
  velmora_test_program(e2e tests/e2e DEPS velmora_shell velmora_pdf_runs)
  if(TARGET velmora_e2e_tests AND TARGET velmora)
    add_dependencies(velmora_e2e_tests velmora)
  endif()
  # The tests that time the window's thread run alone: beside the other test programs they
  # would time the machine. Set once the discovered tests are known.
  if(TARGET velmora_e2e_tests)
    set(serial_file ${CMAKE_BINARY_DIR}/e2e_serial_tests.cmake)
    file(WRITE ${serial_file}
         "set_tests_properties(MainLoopUnderWebDriver.HeavyCommandsLeaveTheWindowsThreadFree\n"
         "  MainLoopUnderWebDriver.SavingALargeTranslationLeavesTheWindowsThreadFree PROPERTIES RUN_SERIAL TRUE)\n")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${serial_file})
  endif()
endfunction()
