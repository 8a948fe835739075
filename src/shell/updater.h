// updater.h: the update check and the download-and-install of the updater plug-in.
//
// The check requests the endpoint with {{target}} "linux", {{arch}} "x86_64" and
// {{current_version}} filled; 204 means no update, any other non-success status fails, and a
// reply is offered only when its version is greater than ours. Installing downloads the file,
// verifies its minisign signature against the configured public key and replaces the program
// file atomically (temporary sibling, fsync, rename) where it is writable; nothing downloaded is
// used unverified. Plain-HTTP addresses are refused unless the settings allow them (tests only).
// Members may be called from any thread; one check or install at a time per updater.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "platform/environment.h"
#include "platform/json/value.h"
#include "platform/mutex.h"
#include "shell/app_context.h"

namespace velmora::shell {

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of the .minisig text
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// The endpoint with its placeholders filled.
std::string update_endpoint_url(std::string_view endpoint, std::string_view current_version);

// Reads one reply: none for 204 or a version not greater than `current`; an error for another
// non-success status or a reply that names no version, url or signature.
std::expected<std::optional<UpdateOffer>, std::string> read_update_reply(int status, std::string_view body,
                                                                         const SemVer& current);

// Replaces `program` by `bytes` keeping its mode, through `env`; the error says why it could not.
std::expected<void, std::string> replace_program_file(const std::filesystem::path& program, std::string_view bytes,
                                                      const platform::Environment& env);

class Updater {
 public:
  using Emit = std::function<void(std::string_view event, const json::Value& payload)>;

  Updater(UpdaterSettings settings, AppIdentity identity, std::filesystem::path program = "/proc/self/exe");

  // args {proxy?}: null, or {rid, version, currentVersion, date, body} of the offered update.
  commands::CommandResult check(const json::Value& args);
  // args {rid?}: downloads, verifies and installs the offer; progress goes to `emit` as
  // "velmora://updater-progress" with {event: "Started"|"Progress"|"Finished", data}. The
  // program file is replaced through `env` (the app's, for the second).
  commands::CommandResult install(const json::Value& args, const Emit& emit, const platform::Environment& env);
  commands::CommandResult install(const json::Value& args, commands::AppHandle& app);

 private:
  std::expected<std::string, std::string> fetch(const std::string& url, std::optional<std::string>* body_status,
                                                int* status, const Emit* emit) REQUIRES(mutex_);

  UpdaterSettings settings_;
  AppIdentity identity_;
  std::filesystem::path program_;
  platform::Mutex mutex_;
  std::map<std::uint64_t, UpdateOffer> offers_ GUARDED_BY(mutex_);
  std::uint64_t next_rid_ GUARDED_BY(mutex_) = 1;
  std::string proxy_ GUARDED_BY(mutex_);  // the last check's proxy
};

}  // namespace velmora::shell
