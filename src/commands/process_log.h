// process_log.h: the process log. Standard error is pointed at a file in the logs folder at
// start-up, so every tagged diagnostic line of every subsystem ends up in `velmora.log`;
// the previous run's log is kept as `velmora.prev.log`.
// Standard error is unbuffered: a message is in the file once its write returns.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.h"

namespace velmora::commands {

// The logs folder: the roaming application data folder joined with "logs"; none when that
// folder cannot be resolved. Touches no file.
std::optional<std::filesystem::path> app_logs_dir();

// Opens the process log and makes it standard error (fd 2), then writes the banner.
// Call once, first thing at start-up, before any other thread exists. Never fails: when there
// is no logs folder it does nothing; other failures are written as one "[app-log] ..." line
// to the unchanged standard error. The banner's time is `env`'s.
void init_app_log(const platform::Environment& env);

// Writes `message` and a line feed to standard error in one write, under the process-wide
// standard-error lock, so messages of different threads never interleave. `message` is one
// whole message (it may hold several lines) without its final line feed.
void log_line(std::string_view message);

}  // namespace velmora::commands
