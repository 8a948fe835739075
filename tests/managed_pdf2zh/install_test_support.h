// install_test_support.h: archives made at test time (shared/archive_builders.h) and a
// temporary home for the engine pack tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/archive_builders.h"
#include "shared/test_environment.h"

namespace velmora::managed_pdf2zh::testing_support {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using test::TarBuilder;
using test::write_zip;
using test::ZipEntry;

// A fresh temporary root with XDG folders and HOME inside it.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "velmora-pack-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    local_ = root_ / "data" / "com.velmora.desktop";
    fs::create_directories(local_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path local_;
  // The settings and waits of what the test runs in process.
  velmora::test::TestEnvironment env_;
};

}  // namespace velmora::managed_pdf2zh::testing_support
