// headless_shell.h: an application handle without a desktop, for tools and tests.
//
// Data folders come from the XDG variables (platform/app_dirs.h). The two declared windows,
// "main" and "onboarding", exist as plain visible/focused flags, both hidden at start. Events go
// to a callback, called on the emitting thread. Exit requests are only recorded. The shell owns
// the async run time and the seven shared state objects. All members may be called from any
// thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "platform/worker_pools.h"
#include "platform/json/value.h"
#include "platform/mutex.h"

namespace velmora::app {

class HeadlessShell final : public commands::AppHandle {
 public:
  using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;
  // Receives every payload as compact JSON text, in the key order it was emitted with.
  using TextEventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

  explicit HeadlessShell(EventSink events = {}, WorkerPools::Options pool_options = {});
  // Shuts the run time down first, so running tasks still find the states.
  ~HeadlessShell() override;

  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override;
  // The program's folder, unless use_resource_dir gave another.
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  void use_resource_dir(std::filesystem::path dir);
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override;
  std::expected<void, std::string> emit_json(std::string_view event, std::string_view payload_json) override;
  // When set (before anything emits), events go here instead of to the EventSink.
  void set_text_event_sink(TextEventSink sink) { text_events_ = std::move(sink); }
  bool has_window(std::string_view label) const override;
  // Fail with "window `LABEL` not found" for any other label.
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  void request_exit(int code) override;
  WorkerPools& worker_pools() override { return pools_; }
  commands::StateStore& states() override { return states_; }
  const commands::StateStore& states() const override { return states_; }
  // The real process's, unless use_environment gave another (which must outlive the shell).
  const platform::Environment& environment() const override { return *environment_.load(); }
  void use_environment(const platform::Environment& environment) { environment_.store(&environment); }

  // What happened, for tests and tools.
  bool is_visible(std::string_view label) const;

 private:
  EventSink events_;
  TextEventSink text_events_;
  mutable platform::Mutex mutex_;
  std::map<std::string, bool, std::less<>> visible_ GUARDED_BY(mutex_);
  std::optional<std::string> focused_ GUARDED_BY(mutex_);
  std::vector<int> exit_requests_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> resources_ GUARDED_BY(mutex_);
  std::atomic<const platform::Environment*> environment_{&platform::process_environment()};
  commands::StateStore states_;
  // Last, so it is destroyed (drained) before everything tasks may use.
  WorkerPools pools_;
};

}  // namespace velmora::app
