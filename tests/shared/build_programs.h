// build_programs.h: the programs and files this build made, found in its folder: the one ctest
// names in VELMORA_BINARY_DIR, or else the one the test program was built for.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velmora::test {

inline std::filesystem::path build_dir() {
  const char* dir = std::getenv("VELMORA_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(VELMORA_BINARY_DIR);
}

// A program at the top of the build folder: "velmora-invoke", "velmora".
inline std::filesystem::path build_program(std::string_view name) { return build_dir() / name; }

inline std::filesystem::path invoke_program() { return build_program("velmora-invoke"); }

// A stand-in peer (tests/peers/<name>).
inline std::filesystem::path peer_program(std::string_view name) { return build_dir() / "tests" / "peers" / name; }

// The development engine pack the build packed.
inline std::filesystem::path engine_dev_pack() {
  return build_dir() / "engine-pack" / "velmora-pdf2zh-linux-x64.tar.gz";
}

}  // namespace velmora::test
