// environment.h: what the code asks of the world that tests need to change, in one object.
//
// An `Environment` answers three things: the process's variables (the settings, with one way to
// read a text, a word and a switch), how long the waits that tests shorten last, and the free
// space of a volume. `process_environment()` is the real process. The composition root makes the
// environment and hands it down (the app handle's environment()); a test subclasses `Environment`
// and overrides only the part it changes, the rest still answering for the real process.
//
// Only this file's .cpp reads the process's variables. Code with no object to ask (the data
// folders from HOME and XDG, the program search through PATH, what curl and libsecret read
// themselves) asks process_environment(). All members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The waits a test may shorten; each caller keeps its usual length.
enum class Wait {
  download_connect,    // the engine pack download's connect limit
  download_stall,      // ... and how long it may go without a byte
  worker_ready,        // the engine worker's start, up to its "ready" line
  stale_worker_pause,  // after ending a stale engine worker, before touching its pack
  pack_delete_retry,   // between tries to delete a kept engine pack
};

class Environment {
 public:
  virtual ~Environment() = default;

  // The variable `name` as the process holds it; std::nullopt when unset.
  virtual std::optional<std::string> variable(std::string_view name) const;
  // How long `wait` lasts: `usual`, unless a test shortens it.
  virtual std::chrono::milliseconds wait(Wait wait, std::chrono::milliseconds usual) const;
  // The bytes an unprivileged writer may still use on the volume holding `folder` (or, while it
  // does not exist, its nearest existing ancestor). The error is the system's text.
  virtual std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& folder) const;

  // The settings, all read through variable().
  // The value, when it is set and valid UTF-8.
  std::optional<std::string> text(std::string_view name) const;
  // text(), trimmed of white space and with ASCII letters lower-cased.
  std::optional<std::string> word(std::string_view name) const;
  // A switch: word() is one of "1", "on", "yes", "true".
  bool flag(std::string_view name) const;
};

// True for the words that switch a setting on: "1", "on", "yes", "true" (already trimmed and
// lower-cased, as word() gives them).
bool is_on_word(std::string_view word);

// The real process: its variables, the usual waits, statvfs.
const Environment& process_environment();

}  // namespace velmora::platform
