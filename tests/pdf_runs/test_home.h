// test_home.h: a temporary home for the PDF run tests, and a headless shell that records events.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/headless_shell.h"
#include "platform/json/writer.h"
#include "shared/temp_home.h"
#include "shared/test_environment.h"

namespace velmora::pdf_runs::test {

namespace fs = std::filesystem;

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON
};

class PdfRunHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = velmora::test::make_temp_home("velmora-pdfruns");
    shell_ = std::make_unique<app::HeadlessShell>();
    shell_->use_environment(env_);
    shell_->set_text_event_sink([this](std::string_view name, std::string_view payload) {
      std::lock_guard guard(mutex_);
      events_.push_back({std::string(name), std::string(payload)});
    });
  }
  void TearDown() override {
    shell_.reset();
    fs::remove_all(root_);
  }
  std::vector<RecordedEvent> events(std::string_view name = {}) {
    std::lock_guard guard(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }

  fs::path root_;
  // The settings of the runs in this process.
  velmora::test::TestEnvironment env_;
  std::unique_ptr<app::HeadlessShell> shell_;
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace velmora::pdf_runs::test
