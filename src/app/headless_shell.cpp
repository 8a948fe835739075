// headless_shell.cpp
#include "app/shared_states.h"
#include "app/headless_shell.h"

#include <utility>

#include "platform/app_dirs.h"
#include "platform/json/writer.h"
#include "velmora_jobs/store/index_writes.h"

namespace velmora::app {
namespace {

// Built by appending, since a string_view does not join to a string with +. The label "help"
// gives: window `help` not found.
std::string window_not_found(std::string_view label) {
  std::string out = "window `";
  out += label;
  out += "` not found";
  return out;
}

}  // namespace

// Both windows are entered here and no method adds or removes one, so a failed lookup in visible_
// means an undeclared label.
HeadlessShell::HeadlessShell(EventSink events, WorkerPools::Options pool_options)
    : events_(std::move(events)),
      visible_{{"main", false}, {"onboarding", false}},
      states_(make_shared_states()),
      pools_(pool_options) {}

HeadlessShell::~HeadlessShell() {
  // The pools stop first, so index writes queued by the last tasks are included in the flush.
  // Without store tables there is nothing to flush.
  pools_.shutdown();
  if (auto tables = states_.find(jobs::kStoreTablesState)) jobs::flush_all_index_writes(*tables);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() const {
  return app_dirs::app_data_dir();
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_local_data_dir() const {
  return app_dirs::app_local_data_dir();
}

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() const {
  {
    // The inner block releases the lock before the base class is asked.
    platform::MutexLock lock(mutex_);
    if (resources_) return *resources_;
  }
  return commands::AppHandle::resource_dir();
}

void HeadlessShell::use_resource_dir(std::filesystem::path dir) {
  platform::MutexLock lock(mutex_);
  resources_ = std::move(dir);
}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event, const json::Value& payload) {
  // The text sink wins when both are set, and with neither the event is dropped and still counts
  // as success. mutex_ is not held here, so a sink may call back into the shell.
  if (text_events_) text_events_(event, json::to_string(payload));
  else if (events_) events_(event, payload);
  return {};
}

std::expected<void, std::string> HeadlessShell::emit_json(std::string_view event, std::string_view payload_json) {
  if (text_events_) {
    // The text is passed on unparsed, which keeps its key order.
    text_events_(event, payload_json);
    return {};
  }
  return commands::AppHandle::emit_json(event, payload_json);
}

bool HeadlessShell::has_window(std::string_view label) const {
  platform::MutexLock lock(mutex_);
  return visible_.contains(label);
}

std::expected<void, std::string> HeadlessShell::show_window(std::string_view label) {
  platform::MutexLock lock(mutex_);
  auto it = visible_.find(label);
  if (it == visible_.end()) return std::unexpected(window_not_found(label));
  it->second = true;
  return {};
}

std::expected<void, std::string> HeadlessShell::hide_window(std::string_view label) {
  platform::MutexLock lock(mutex_);
  auto it = visible_.find(label);
  if (it == visible_.end()) return std::unexpected(window_not_found(label));
  it->second = false;
  // Hiding a window takes the focus only from itself; an empty focused_ compares unequal to any
  // label.
  if (focused_ == label) focused_.reset();
  return {};
}

std::expected<void, std::string> HeadlessShell::focus_window(std::string_view label) {
  platform::MutexLock lock(mutex_);
  // A hidden window can take the focus too; its visible flag stays as it was.
  if (!visible_.contains(label)) return std::unexpected(window_not_found(label));
  focused_ = std::string(label);
  return {};
}

void HeadlessShell::request_exit(int code) {
  platform::MutexLock lock(mutex_);
  exit_requests_.push_back(code);
}

bool HeadlessShell::is_visible(std::string_view label) const {
  platform::MutexLock lock(mutex_);
  auto it = visible_.find(label);
  // An unknown label reads as not visible instead of failing.
  return it != visible_.end() && it->second;
}

}  // namespace velmora::app
