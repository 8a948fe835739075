// app_handle.h: what the core asks of the desktop shell.
//
// `AppHandle` is the application handle every command and hook receives: the two data folders,
// event emission, the windows by label, exit requests, the async run time and the store of
// shared state objects (state_store.h) that start-up filled. The GTK shell implements it for the
// real program; a headless shell implements it for tools/velmora-invoke and for tests. Every
// operation may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/state_store.h"
#include "platform/app_dirs.h"
#include "platform/environment.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velmora {
class WorkerPools;
}

namespace velmora::commands {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The roaming data folder (jobs, logs) and the local data folder (runtimes, engine pack,
  // onboarding state). Either may fail to resolve.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() const = 0;
  // The folder resources/ lies in (PDFium is looked up there): by default the running program's.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const { return app_dirs::resource_dir(); }

  // Sends an event with a JSON payload to every listener of every window.
  virtual std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) = 0;
  // The same with the payload as compact JSON text that this program wrote (a record in its
  // fields' order), which reaches the listeners as written: a parsed value would sort its keys.
  // By default it is parsed and sent through emit().
  virtual std::expected<void, std::string> emit_json(std::string_view event, std::string_view payload_json) {
    auto payload = json::parse(payload_json);
    if (!payload) return std::unexpected(std::move(payload).error());
    return emit(event, *payload);
  }

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;

  // Asks the application to exit with `code`; the run-event hook may hold the first one back.
  virtual void request_exit(int code) = 0;

  virtual WorkerPools& worker_pools() = 0;
  // Every shared state, for what runs beyond one command (exit clean-up, the engine worker's
  // background restarts) and for tests. A command's handler takes its states from its context.
  virtual StateStore& states() = 0;
  // The same for reading, from a const handle (what the store and the PDF pages keep reach
  // their tables through the handle they are given).
  virtual const StateStore& states() const = 0;

  // What the code asks of the world (settings, the waits tests shorten, free space): by default
  // the real process. A test's handle answers with its own.
  virtual const platform::Environment& environment() const { return platform::process_environment(); }
};

}  // namespace velmora::commands
