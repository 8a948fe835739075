// updater.h: the update check and the download-and-install of the updater plug-in.
//
// The check requests the endpoint with {{target}} "linux", {{arch}} "x86_64" and
// {{current_version}} filled; 204 means no update, any other non-success status fails, and a
// reply is offered only when its version is greater than ours. Installing first checks the
// minisign signature's trusted comment against the configured public key: it must name the
// offered file ("file:<name>") and version ("version:<semver>"), newer than ours, so a genuine
// older release offered under a higher version is refused. The file is then streamed to a
// temporary sibling of the program (at most 1 GiB), its signature verified there, and only then
// renamed over the program (fsync'd, folder fsync'd); nothing downloaded is used unverified. Plain-HTTP addresses are
// refused unless the settings allow them (tests only). Members may be called from any thread; one check or install at a
// time per updater.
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
#include <vector>

#include "commands/command.h"
#include "platform/environment.h"
#include "platform/json/value.h"
#include "platform/mutex.h"
#include "updates/semver.h"

namespace velmora::updates {

// The updater plug-in's settings, fixed when the program is built.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;  // Base64 of the two-line minisign public-key text
  // Plain-HTTP endpoints are refused unless this is set; only tests set it, for a loopback peer.
  bool dangerous_insecure_transport = false;
};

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

// The most bytes an update check's reply and an update file may have.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxUpdateFileBytes = std::uint64_t{1} << 30;

// The file name of an update's address: its path's last segment, without query or fragment.
std::string update_file_name(std::string_view url);

// Whether a verified trusted comment vouches for `offer`: its "file:" field is the offer's file
// name, its "version:" field the offer's version, and that version is newer than `current`. A
// genuine older release offered under a higher version fails here.
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, const UpdateOffer& offer,
                                                      const SemVer& current);

// Replaces `program` by `bytes` keeping its mode, through `env`; the error says why it could not.
std::expected<void, std::string> replace_program_file(const std::filesystem::path& program, std::string_view bytes,
                                                      const platform::Environment& env);

class Updater {
 public:
  using Emit = std::function<void(std::string_view event, const json::Value& payload)>;

  // `version_text` is this program's version as the check sends it, `version` the same parsed,
  // which offers are compared with.
  Updater(UpdaterSettings settings, std::string version_text, SemVer version,
          std::filesystem::path program = "/proc/self/exe");

  // args {proxy?}: null, or {rid, version, currentVersion, date, body} of the offered update.
  commands::CommandResult check(const json::Value& args);
  // args {rid?}: downloads, verifies and installs the offer; progress goes to `emit` as
  // "velmora://updater-progress" with {event: "Started"|"Progress"|"Finished", data}. The
  // program file is replaced through `env` (the app's, for the second).
  commands::CommandResult install(const json::Value& args, const Emit& emit, const platform::Environment& env);
  commands::CommandResult install(const json::Value& args, commands::AppHandle& app);

 private:
  std::expected<void, std::string> check_address(const std::string& url) const;
  // The check's reply body, at most kMaxManifestBytes.
  std::expected<std::string, std::string> fetch_manifest(const std::string& url, int* status) REQUIRES(mutex_);

  UpdaterSettings settings_;
  std::string version_text_;
  SemVer version_;
  std::filesystem::path program_;
  platform::Mutex mutex_;
  std::map<std::uint64_t, UpdateOffer> offers_ GUARDED_BY(mutex_);
  std::uint64_t next_rid_ GUARDED_BY(mutex_) = 1;
  std::string proxy_ GUARDED_BY(mutex_);  // the last check's proxy
};

}  // namespace velmora::updates
