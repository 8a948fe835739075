// worker_test_support.h: a headless application in a temporary home with an engine pack laid
// out by hand, whose interpreter runs a stand-in worker or the carried script.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/headless_shell.h"
#include "app/shared_states.h"
#include "managed_pdf2zh/install_record_fixture.h"
#include "managed_pdf2zh/pack_paths.h"
#include "platform/json/writer.h"
#include "shared/test_environment.h"

namespace velmora::managed_pdf2zh::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmora-worker-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(var, (root_ / var).c_str(), 1);
    }
    for (const char* var : {"VELMORA_PDF2ZH_BIN", "VELMORA_DOCLAYOUT_MODEL", "RAW_WORKER_STARTUP", "RAW_WORKER_ANSWERS",
                            "VELMORA_PDF_DIAGNOSTICS"}) {
      ::unsetenv(var);
    }
    ::setenv("RAW_WORKER_LOG", (root_ / "commands.log").c_str(), 1);
    make_app();
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(root_);
  }

  void make_app() {
    app_ = std::make_unique<app::HeadlessShell>([this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(name), json::to_string(payload)});
    });
    app_->use_environment(env_);
  }

  fs::path local_dir() const { return root_ / "XDG_DATA_HOME" / "com.velmora.desktop"; }
  Pdf2zhAppPaths pack_paths() const { return pdf2zh_app_paths(local_dir(), platform_pack_profile()); }

  // A pack the readiness test accepts; its interpreter is a shell wrapper that runs `program`
  // (a Python file) with /usr/bin/python3, passing the script path the start gives.
  void lay_out_pack(const std::string& wrapper_body) {
    const Pdf2zhAppPaths p = pack_paths();
    write_text(p.pack_dir / "bin" / "pdf2zh", "#!/bin/sh\n");
    write_text(p.pack_dir / "models" / std::string(kLayoutModelName), "model");
    for (const char* font : {"SourceHanSansCN-Regular.ttf", "SourceHanSansCN-Bold.ttf", "GoNotoKurrent-Regular.ttf"}) {
      write_text(p.pack_dir / "assets" / "babeldoc" / "fonts" / font, "font");
    }
    write_text(p.manifest_path, testing_support::valid_custom_install_record());
    fs::path python = p.pack_dir / "python" / "bin" / "python";
    write_text(python, "#!/bin/sh\n" + wrapper_body + "\n");
    ::chmod(python.c_str(), 0755);
  }
  void lay_out_raw_worker_pack() {
    lay_out_pack(std::string("exec /usr/bin/python3 '") + VELMORA_SOURCE_DIR +
                 "/tests/peers/raw_worker/raw_worker.py' \"$@\"");
  }

  // The carried script with the development engine of tools/engine-pack, as the built pack runs it.
  void lay_out_development_pack() {
    lay_out_pack(std::string("PYTHONPATH='") + VELMORA_SOURCE_DIR + "/tools/engine-pack' exec /usr/bin/python3 \"$@\"");
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::vector<std::string> payloads_of(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> command_lines() {
    std::vector<std::string> out;
    std::ifstream in(root_ / "commands.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path root_;
  // What the code under test reads in this process; the worker, a child, reads the real one.
  velmora::test::TestEnvironment env_;
  std::unique_ptr<app::HeadlessShell> app_;
  std::mutex events_mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace velmora::managed_pdf2zh::testing
