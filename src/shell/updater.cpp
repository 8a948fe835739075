/*
 * Asks an endpoint for a newer version and installs it over the program file. check() fetches and
 * reads the reply and stores the offer under a number; install() picks an offer, downloads the
 * file into memory, verifies its minisign signature and only then replaces the program. Both hold
 * mutex_ from start to end, so they never overlap, and proxy_ and offers_ do not change under a
 * running download. The running process is not restarted here.
 */
#include "shell/updater.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "commands/app_handle.h"
#include "platform/http_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/replace_file.h"
#include "shell/minisign.h"

namespace velmora::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kProgressEvent = "velmora://updater-progress";

// The search goes on behind the inserted text, so a replacement that contains the placeholder
// cannot loop forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A value that is no object, a missing key and a member that is not a string all give none, so a
// field of the wrong type counts as absent.
std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

json::Value progress(std::string_view event, json::Value data) {
  json::Value v;
  v.set("event", std::string(event));
  v.set("data", std::move(data));
  return v;
}

}  // namespace

// With version 1.2.0, "{{target}}-{{arch}}/{{current_version}}" becomes "linux-x86_64/1.2.0".
std::string update_endpoint_url(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", kTarget);
  replace_all(url, "{{arch}}", kArch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

// Three outcomes: an error, an empty optional when there is nothing newer, or an offer with both
// address and signature.
std::expected<std::optional<UpdateOffer>, std::string> read_update_reply(int status, std::string_view body,
                                                                         const SemVer& current) {
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) return std::unexpected("update check failed with status " + std::to_string(status));
  auto reply = json::parse(body);
  if (!reply || !reply->is_object()) return std::unexpected(std::string("the update reply is not a JSON object"));
  UpdateOffer offer;
  auto version_text = string_at(*reply, "version");
  if (!version_text) version_text = string_at(*reply, "name");
  if (!version_text) return std::unexpected(std::string("the update reply names no version"));
  std::string_view v = *version_text;
  // "v1.4.0" is read, and later reported, as "1.4.0".
  if (v.starts_with('v')) v.remove_prefix(1);
  auto version = parse_semver(v);
  if (!version) return std::unexpected(version.error());
  // An equal or older version is no offer, so install() never gets one to put in place.
  if (!(*version > current)) return std::nullopt;
  offer.version = std::string(v);
  offer.notes = string_at(*reply, "notes");
  offer.pub_date = string_at(*reply, "pub_date");
  auto url = string_at(*reply, "url");
  auto signature = string_at(*reply, "signature");
  // The top-level pair is used when both parts are there. Otherwise an existing platform entry
  // supplies both, even if one was found above, so that address and signature belong together.
  if (const json::Value* platforms = reply->find("platforms");
      (!url || !signature) && platforms && platforms->is_object()) {
    // This program is not packaged with an installer kind, so only "<os>-<arch>" can name it.
    const json::Value* entry = platforms->find(std::string(kTarget) + "-" + std::string(kArch));
    if (entry != nullptr) {
      url = string_at(*entry, "url");
      signature = string_at(*entry, "signature");
    }
  }
  if (!url || !signature)
    return std::unexpected("the update reply has no download for " + std::string(kTarget) + "-" + std::string(kArch));
  offer.url = *url;
  offer.signature = *signature;
  return offer;
}

std::expected<void, std::string> replace_program_file(const fs::path& program, std::string_view bytes,
                                                      const platform::Environment& env) {
  std::error_code ec;
  // Follows symbolic links, so the file behind a link is the one replaced and not the link. It
  // also fails when the program file does not exist.
  fs::path target = fs::canonical(program, ec);
  if (ec) return std::unexpected("cannot find the program file " + program.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return std::unexpected("cannot read " + target.string() + ": " + errno_text(errno));
  // Passes on the old file's permission bits, so that the new program stays executable: 0100755 &
  // 07777 is 0755.
  auto replaced =
      env.replace_file(target, bytes, {.mode = static_cast<mode_t>(st.st_mode & 07777), .exact_mode = true});
  if (!replaced) return std::unexpected("cannot replace " + target.string() + ": " + replaced.error().cause);
  return {};
}

Updater::Updater(UpdaterSettings settings, AppIdentity identity, fs::path program)
    : settings_(std::move(settings)), identity_(std::move(identity)), program_(std::move(program)) {}

// Returns the body whatever the status is, so the caller must check `*status`. With `emit` set, it
// reports one Started event and then one Progress event per chunk.
std::expected<std::string, std::string> Updater::fetch(const std::string& url, std::optional<std::string>*, int* status,
                                                       const Emit* emit) {
  // Applies to the address in an offer as well as to the endpoint; plain HTTP needs the setting.
  if (!url.starts_with("https://") && !(settings_.dangerous_insecure_transport && url.starts_with("http://"))) {
    return std::unexpected("the update address is not HTTPS: " + url);
  }
  auto client = http::Client::create({.timeout_ms = 10 * 60 * 1000, .use_environment_proxy = true, .proxy = proxy_});
  if (!client) return std::unexpected(client.error());
  auto response =
      client->send({.method = "GET", .url = url, .headers = {{"Accept", "application/json, */*"}}, .body = ""});
  if (!response) return std::unexpected("update request failed: " + response.error().message);
  *status = response->status();
  std::string body;
  std::uint64_t total = 0;
  if (emit) {
    json::Value data;
    auto length = response->header("Content-Length");
    // Null when the reply has no Content-Length, so a listener cannot count on knowing the size.
    data.set("contentLength", length ? json::Value(std::string(*length)) : json::Value(nullptr));
    (*emit)(kProgressEvent, progress("Started", std::move(data)));
  }
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) return std::unexpected("update request failed: " + chunk.error().message);
    if (!*chunk) break;
    total += (*chunk)->size();
    body += **chunk;
    if (emit) {
      json::Value data;
      data.set("chunkLength", static_cast<std::uint64_t>((*chunk)->size()));
      (*emit)(kProgressEvent, progress("Progress", std::move(data)));
    }
  }
  (void)total;
  return body;
}

commands::CommandResult Updater::check(const json::Value& args) {
  platform::MutexLock lock(mutex_);
  // The settings' download proxy, when one is set, carries the check and the download after it.
  const json::Value* proxy = args.is_object() ? args.find("proxy") : nullptr;
  // Written anew by each check, so a check without a proxy clears the last one; install() uses
  // what the latest check left.
  proxy_ = proxy && proxy->is_string() ? proxy->as_string() : std::string();
  if (settings_.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  std::string url = update_endpoint_url(settings_.endpoints.front(), identity_.version_text);
  int status = 0;
  auto body = fetch(url, nullptr, &status, nullptr);
  if (!body) return std::unexpected(body.error());
  auto offer = read_update_reply(status, *body, identity_.version);
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return commands::Answer::null();
  std::uint64_t rid = next_rid_++;
  json::Value answer;
  answer.set("rid", rid);
  answer.set("version", (*offer)->version);
  answer.set("currentVersion", identity_.version_text);
  answer.set("date", (*offer)->pub_date ? json::Value(*(*offer)->pub_date) : json::Value(nullptr));
  answer.set("body", (*offer)->notes ? json::Value(*(*offer)->notes) : json::Value(nullptr));
  // Moved last, since the answer above still reads the offer.
  offers_[rid] = std::move(**offer);
  return commands::Answer::raw_json(json::to_string(answer, json::Style::Compact));
}

commands::CommandResult Updater::install(const json::Value& args, const Emit& emit, const platform::Environment& env) {
  platform::MutexLock lock(mutex_);
  if (offers_.empty()) return std::unexpected(std::string("no update has been offered; check for updates first"));
  // Numbers only grow, so the last entry is the newest offer; it serves when the caller gives no
  // numeric "rid".
  auto it = std::prev(offers_.end());
  if (const json::Value* rid = args.is_object() ? args.find("rid") : nullptr; rid && rid->is_number()) {
    it = offers_.find(rid->as_number().u);
    if (it == offers_.end()) return std::unexpected(std::string("the update offer is no longer known; check again"));
  }
  const UpdateOffer& offer = it->second;
  // The setting is the Base64 of the whole public-key text, whose key line is Base64 again. It is
  // read before the download, so a bad key costs no transfer.
  auto pubkey_text = decode_base64(settings_.pubkey);
  if (settings_.pubkey.empty() || !pubkey_text)
    return std::unexpected(std::string("no update public key is configured"));
  auto key = parse_minisign_public_key(*pubkey_text);
  if (!key) return std::unexpected(key.error());
  int status = 0;
  auto file = fetch(offer.url, nullptr, &status, &emit);
  if (!file) return std::unexpected(file.error());
  // Without this an error page would go on to the signature check and be reported as a bad
  // signature.
  if (status < 200 || status > 299)
    return std::unexpected("update download failed with status " + std::to_string(status));
  auto signature = decode_base64(offer.signature);
  if (!signature) return std::unexpected(std::string("the update signature is not valid Base64"));
  // Must stay ahead of the replacement: the bytes verified here are the same ones written below.
  if (auto verified = verify_minisign(*key, *signature, *file); !verified) {
    return std::unexpected("the update was refused: " + verified.error());
  }
  // Sent before the file is replaced, so an error can still follow it.
  emit(kProgressEvent, progress("Finished", json::Value(nullptr)));
  if (auto replaced = replace_program_file(program_, *file, env); !replaced) return std::unexpected(replaced.error());
  // Dropped only after success, so a failed install can be tried again with the same number.
  // `offer` must not be used after this.
  offers_.erase(it);
  return commands::Answer::null();
}

commands::CommandResult Updater::install(const json::Value& args, commands::AppHandle& app) {
  // The result of the event call is ignored, so a failed event does not stop the install.
  return install(
      args, [&app](std::string_view event, const json::Value& payload) { (void)app.emit(event, payload); },
      app.environment());
}

}  // namespace velmora::shell
