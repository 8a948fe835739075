// temp_home.h: a temporary home for every test of the text runs, and the stand-in service.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "rwkv_api/debug_logs.h"
#include "shared/temp_home.h"
#include "shared/test_environment.h"

namespace velmora::rwkv_api::test {

namespace fs = std::filesystem;

// Points HOME and the XDG folders at a fresh temporary folder for the test's lifetime, and
// switches both debug logs off unless a test turns them on.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = velmora::test::make_temp_home("velmora-rwkv");
    set_logs("", "");
  }
  void TearDown() override {
    set_logs("", "");
    fs::remove_all(root_);
  }

  // The two log switches; "" unsets.
  void set_logs(const char* io, const char* perf) {
    auto value = [](const char* v) { return *v ? std::optional<std::string>(v) : std::nullopt; };
    env_.set("VELMORA_RWKV_IO_DEBUG", value(io)).set("VELMORA_RWKV_PERF_DEBUG", value(perf));
    load_rwkv_log_switches(env_);
  }

  fs::path data_dir() const { return root_ / "XDG_DATA_HOME" / "com.velmora.desktop"; }
  fs::path logs_dir() const { return data_dir() / "logs"; }
  fs::path jobs_dir() const { return data_dir() / "jobs"; }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  velmora::test::TestEnvironment env_;

  fs::path root_;
};

inline std::unique_ptr<peers::RwkvBatchServer> start_stand_in() {
  auto server = peers::RwkvBatchServer::start();
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

}  // namespace velmora::rwkv_api::test
