# The desktop shell (src/shell, GTK 3 + WebKitGTK 4.1) and the embedded front end.
# Only velmora_shell links GTK and WebKit; the core libraries stay free of them.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The folder whose files are compiled into the program; switch it to the front end's build
# output (frontend/dist) once that exists.
set(VELMORA_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/resources/placeholder-ui CACHE PATH
    "Folder of front-end files embedded into the program")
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
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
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
  velmora_test_program(e2e tests/e2e)
  if(TARGET velmora_e2e_tests AND TARGET velmora)
    add_dependencies(velmora_e2e_tests velmora)
  endif()
endfunction()
