// environment.h: what the code asks of the world that tests need to change, in one object.
//
// An `Environment` answers for the process's variables (the settings, with one way to read a
// text, a word and a switch), the waits that tests shorten, the free space of a volume, the wall
// clock, the file replacements and tree removals of the stores, and the start of child
// processes. `process_environment()` is the real process. The composition root makes the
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
#include <system_error>

#include "platform/process.h"
#include "platform/replace_file.h"

namespace velmora::platform {

// The waits a test may shorten; each caller keeps its usual length.
enum class Wait {
  download_connect,    // the engine pack download's connect limit
  download_stall,      // ... and how long it may go without a byte
  worker_ready,        // the engine worker's start, up to its "ready" line
  stale_worker_pause,  // after ending a stale engine worker, before touching its pack
  pack_delete_retry,   // between tries to delete a kept engine pack
  batch_size_query,    // the batch-chat server's answer to its supported batch sizes
  stale_runtime_pause, // between the two passes that kill stale runtimes
  runtime_health,      // a launched runtime's health check, up to its first good answer
  worker_silence,      // an engine worker's job, between two words from the worker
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

  // The wall clock: milliseconds since 1970-01-01T00:00:00Z, 0 when it reads earlier.
  virtual std::uint64_t unix_ms_now() const;

  // Files: replaces `target` whole (files::replace_file_pieces, whose rules hold for an override
  // too), and removes a file or a folder with everything in it (std::filesystem::remove_all),
  // the folder that held it flushed after a removal.
  virtual std::expected<void, files::ReplaceFailure> replace_file_pieces(
      const std::filesystem::path& target, const std::function<void(const files::PieceSink& put)>& produce,
      const files::ReplaceOptions& options) const;
  virtual std::error_code remove_all(const std::filesystem::path& path) const;
  // Flushes `fd`, open on the file or folder `path`, to the disk (fsync): what the installers'
  // own writes use before their files count as installed. The errno value on failure.
  virtual std::expected<void, int> flush_to_disk(int fd, const std::filesystem::path& path) const;

  // Processes: starts a child (process::spawn, with its messages).
  virtual std::expected<process::Child, std::string> spawn(const process::SpawnOptions& options) const;

  // Built on the above.
  // unix_ms_now() in decimal, e.g. "1765800000123"; whole seconds; "YYYY-MM-DDTHH:MM:SSZ".
  std::string unix_ms_text() const;
  std::uint64_t unix_seconds_now() const;
  std::string now_utc_iso8601() const;
  // replace_file_pieces with the bytes in one piece.
  std::expected<void, files::ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                          const files::ReplaceOptions& options = {}) const;
  // replace_file_pieces with the bytes of the file `source` (another program's output, a page
  // taken from elsewhere), read in pieces; the size the source had when opened is the expected
  // size. The bytes copied; a source that cannot be opened or read fails at the ReadSource step.
  std::expected<std::uint64_t, files::ReplaceFailure> replace_file_with_copy(const std::filesystem::path& target,
                                                                             const std::filesystem::path& source,
                                                                             files::ReplaceOptions options = {}) const;
  // process::run_captured, its child started through spawn().
  std::expected<process::CapturedRun, std::string> run_captured(process::SpawnOptions options,
                                                                std::optional<std::chrono::milliseconds> limit,
                                                                std::string_view input = {}) const;

  // The settings, all read through variable().
  // The value, when it is set and valid UTF-8.
  std::optional<std::string> text(std::string_view name) const;
  // text(), trimmed of white space and with ASCII letters lower-cased.
  std::optional<std::string> word(std::string_view name) const;
  // A switch, read by switch_word() from word(): on or off as its word says; `otherwise` for
  // any other word, and when unset or not valid UTF-8.
  bool flag(std::string_view name, bool otherwise = false) const;
};

// The one rule for switches, on a word already trimmed and lower-cased (as word() gives it):
// on for "1", "on", "yes", "true" and "debug"; off for "", "0", "off", "no", "false", "none"
// and "fast"; std::nullopt for any other word.
std::optional<bool> switch_word(std::string_view word);

// The real process: its variables, the usual waits, statvfs, the system clock, the real files
// and processes.
const Environment& process_environment();

}  // namespace velmora::platform
