# Builds the fuzz targets of fuzz/ as a clang sub-build (the main build is g++), so that every
# build of the tree also builds them. Nothing here runs them: scripts/fuzz does.
# Skipped, with a note, when no suitable clang is installed.
find_program(VELMORA_FUZZ_CXX NAMES clang++-16 DOC "clang with libFuzzer for the fuzz targets")
if(NOT VELMORA_FUZZ_CXX)
  message(STATUS "fuzz: clang++-16 not found, fuzz targets not built")
  return()
endif()

include(ExternalProject)
ExternalProject_Add(velmora_fuzz
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${VELMORA_FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
  INSTALL_COMMAND ""
  # The sources live in the main tree: let the sub-build decide what is out of date.
  BUILD_ALWAYS ON)
