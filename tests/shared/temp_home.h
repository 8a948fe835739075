// temp_home.h: a fresh folder for one test, with HOME and the XDG folders pointed into it, so
// that no test touches the real home.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::test {

// "<temporary folder>/<prefix>-<pid>-<test name>", emptied and made; HOME is that folder and
// XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME are sub-folders named after the variables.
inline std::filesystem::path make_temp_home(std::string_view prefix) {
  namespace fs = std::filesystem;
  // A parameterised test's name ends in "/<index>": one folder, not a folder inside another.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  const fs::path root =
      fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(root);
  fs::create_directories(root);
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    const fs::path dir = std::string(var) == "HOME" ? root : root / var;
    fs::create_directories(dir);
    ::setenv(var, dir.c_str(), 1);
  }
  return root;
}

}  // namespace velmora::test
