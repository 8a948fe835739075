// fake_app.h: an application handle for the start-up, onboarding and reset tests, with folders,
// windows and failures set by the test, and every event and exit request recorded.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shared_states.h"
#include "commands/app_handle.h"
#include "platform/worker_pools.h"
#include "platform/json/writer.h"
#include "shared/test_environment.h"

namespace velmora::app::testing {

// Tests set data_error, local_error and env directly and read events and exits back. mutex_ covers
// events, exits and windows_ inside the methods only, so a test should read the public lists once
// no worker can still add to them.
class FakeApp final : public commands::AppHandle {
 public:
  // Only computes the two paths: a root of /tmp/t gives /tmp/t/data and /tmp/t/local, and neither
  // is created here. A test that needs one on disk creates it.
  explicit FakeApp(std::filesystem::path root)
      : data_(root / "data"), local_(root / "local"), states_(make_shared_states()) {
    windows_["main"] = {};
    windows_["onboarding"] = {};
  }
  // Runs before any member is destroyed, so the pools shut down while the windows, states and
  // mutex still exist.
  ~FakeApp() override { pools_.shutdown(); }

  struct Window {
    bool visible = false;
    bool focused = false;
    // When set, show_window returns this text and leaves visible as it was.
    std::optional<std::string> show_error;
  };

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    // Looked up on each call, so a test can set or reset the error between two calls on the same
    // app.
    if (data_error) return std::unexpected(*data_error);
    return data_;
  }
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override {
    if (local_error) return std::unexpected(*local_error);
    return local_;
  }
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    // The payload is turned into text at once, so later changes to the value don't alter the
    // record.
    events.emplace_back(std::string(event), json::to_string(payload));
    return {};
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::expected<void, std::string> show_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    // An unknown label is reported before a planned failure, and both return before visible
    // changes.
    if (it->second.show_error) return std::unexpected(*it->second.show_error);
    it->second.visible = true;
    return {};
  }
  std::expected<void, std::string> hide_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    it->second.visible = false;
    return {};
  }
  std::expected<void, std::string> focus_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    // Keeps at most one window focused. It comes after the label check, so a failed call leaves
    // the earlier focus alone.
    for (auto& [name, w] : windows_) w.focused = false;
    it->second.focused = true;
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
  }
  WorkerPools& worker_pools() override { return pools_; }
  commands::StateStore& states() override { return states_; }
  const commands::StateStore& states() const override { return states_; }
  const platform::Environment& environment() const override { return env; }

  // Returns a copy made under the lock. A label that is unknown or was removed throws
  // std::out_of_range.
  Window window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return windows_.at(label);
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  // The label must exist, or at() throws. The error stays in force for every later show of that
  // window.
  void fail_show(const std::string& label, std::string error) {
    std::lock_guard lock(mutex_);
    windows_.at(label).show_error = std::move(error);
  }

  const std::filesystem::path data_;
  const std::filesystem::path local_;
  std::optional<std::string> data_error;
  std::optional<std::string> local_error;
  std::vector<std::pair<std::string, std::string>> events;  // event, compact payload
  std::vector<int> exits;
  // The handle's environment: the real process's unless the test sets some of it.
  test::TestEnvironment env;

 private:
  // Mutable because the const methods has_window and window lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, Window> windows_;
  commands::StateStore states_;
  WorkerPools pools_;
};

// A fresh temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::app::testing
