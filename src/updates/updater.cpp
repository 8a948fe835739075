/*
 * Checks an endpoint for a newer version and installs the one offered. A check fills in the
 * endpoint address, fetches the manifest and stores an acceptable offer under a new id, which the
 * answer hands to the caller; an install looks that offer up again, so a check has to come first.
 * The signature's own claims are tested before the download and the file's content after it, while
 * it still lies beside the program. Both operations hold the same mutex from start to end, which
 * guards the stored offers and the proxy carried over from the last check.
 */
#include "updates/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "commands/app_handle.h"
#include "platform/http_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/replace_file.h"
#include "platform/stream_download.h"
#include "updates/minisign.h"

namespace velmora::updates {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kProgressEvent = "velmora://updater-progress";
// 600,000 ms, ten minutes, used for the manifest request and the download alike.
constexpr std::uint64_t kUpdateTimeoutMs = 10 * 60 * 1000;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contained `from` would not
  // be replaced again without end. `from` must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A missing key, a value of another type and a non-object `v` all give none, so callers need only
// one test.
std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// A build without an update service names no endpoint or key, or a host under the reserved
// ".invalid" domain, which never resolves.
bool placeholder_endpoint(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "invalid" || lower.ends_with(".invalid");
}

// The separate error code lets a caller tell a build without an update service from a check that
// merely failed.
commands::CommandError no_update_service(std::string text) {
  return {commands::ErrorCode::UpdateServiceMissing, std::move(text)};
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

json::Value progress(std::string_view event, json::Value data) {
  json::Value v;
  v.set("event", std::string(event));
  v.set("data", std::move(data));
  return v;
}

}  // namespace

std::string update_endpoint_url(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", kTarget);
  replace_all(url, "{{arch}}", kArch);
  // The version goes in last, so its text is never searched for the other two placeholders.
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

std::expected<std::optional<UpdateOffer>, std::string> read_update_reply(int status, std::string_view body,
                                                                         const SemVer& current) {
  // This comes before the range test because 204 is itself a success status, but one without a
  // body to parse.
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) return std::unexpected("update check failed with status " + std::to_string(status));
  auto reply = json::parse(body);
  if (!reply || !reply->is_object()) return std::unexpected(std::string("the update reply is not a JSON object"));
  UpdateOffer offer;
  auto version_text = string_at(*reply, "version");
  // "name" stands in when "version" is absent or not a string. One leading "v" is dropped, so
  // "v1.4.0" and "1.4.0" are the same offer.
  if (!version_text) version_text = string_at(*reply, "name");
  if (!version_text) return std::unexpected(std::string("the update reply names no version"));
  std::string_view v = *version_text;
  if (v.starts_with('v')) v.remove_prefix(1);
  auto version = parse_semver(v);
  if (!version) return std::unexpected(version.error());
  // Precedence decides: 1.4.0 is offered to 1.4.0-rc.1, but 1.4.0+2 is not offered to 1.4.0.
  // Returning here, before the address is read, means a reply that is not newer needs no download
  // fields.
  if (!(*version > current)) return std::nullopt;
  offer.version = std::string(v);
  offer.notes = string_at(*reply, "notes");
  offer.pub_date = string_at(*reply, "pub_date");
  auto url = string_at(*reply, "url");
  auto signature = string_at(*reply, "signature");
  // When either top-level field is missing, both are taken from the platform entry, so an address
  // is never paired with a signature from a different place in the reply.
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

std::string update_file_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const std::size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const std::size_t last = path.rfind('/');
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, const UpdateOffer& offer,
                                                      const SemVer& current) {
  const std::string file = update_file_name(offer.url);
  const auto signed_file = trusted_comment_field(trusted_comment, "file");
  // A genuine signature for some other file must not pass, so the signed name has to equal the
  // last path segment of the offered address exactly.
  if (!signed_file || *signed_file != file) {
    return std::unexpected("the update was refused: its signature is for the file " +
                           std::string(signed_file.value_or("(none named)")) + ", not " + file);
  }
  const auto signed_version = trusted_comment_field(trusted_comment, "version");
  if (!signed_version) return std::unexpected(std::string("the update was refused: its signature names no version"));
  std::string_view v = *signed_version;
  if (v.starts_with('v')) v.remove_prefix(1);
  auto version = parse_semver(v);
  auto offered = parse_semver(offer.version);
  // The manifest itself is not signed, so its version is held against the signed one. An older
  // release listed under a higher number fails here: signed 1.2.0 against offered 1.5.0 is
  // refused. Equality is by precedence, so differing build metadata still matches.
  if (!version || !offered || !(*version == *offered)) {
    return std::unexpected("the update was refused: its signature is for version " + std::string(*signed_version) +
                           ", not the offered " + offer.version);
  }
  // The signed version, not the manifest's, must be newer than the running one, which rules out a
  // downgrade or a reinstall.
  if (!(*version > current)) {
    return std::unexpected("the update was refused: version " + std::string(v) + " is not newer than this program");
  }
  return {};
}

namespace {

struct ProgramTarget {
  fs::path path;
  mode_t mode = 0;
};

std::expected<ProgramTarget, std::string> program_target(const fs::path& program) {
  std::error_code ec;
  // canonical resolves symbolic links, so the replacement lands on the real file and not on a link
  // to it. It fails when the file does not exist.
  fs::path target = fs::canonical(program, ec);
  if (ec) return std::unexpected("cannot find the program file " + program.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return std::unexpected("cannot read " + target.string() + ": " + errno_text(errno));
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755
  // becomes 0755.
  return ProgramTarget{target, static_cast<mode_t>(st.st_mode & 07777)};
}

// A refusal by the check stands as it is; other failures name the file.
std::string replace_failure_text(const fs::path& target, const files::ReplaceFailure& failure) {
  if (failure.step == files::ReplaceStep::Check) return failure.cause;
  return "cannot replace " + target.string() + ": " + failure.cause;
}

}  // namespace

std::expected<void, std::string> replace_program_file(const fs::path& program, std::string_view bytes,
                                                      const platform::Environment& env) {
  auto target = program_target(program);
  if (!target) return std::unexpected(target.error());
  // This variant takes the new content from memory and runs no verification of its own, so `bytes`
  // must have been verified by the caller.
  auto replaced = env.replace_file(target->path, bytes, {.mode = target->mode, .exact_mode = true});
  if (!replaced) return std::unexpected(replace_failure_text(target->path, replaced.error()));
  return {};
}

// The text and the parsed version must describe the same release, which is not checked here: the
// text fills the endpoint and the answer, while the parsed form decides what counts as newer.
Updater::Updater(UpdaterSettings settings, std::string version_text, SemVer version, fs::path program)
    : settings_(std::move(settings)),
      version_text_(std::move(version_text)),
      version_(std::move(version)),
      program_(std::move(program)) {}

std::expected<void, std::string> Updater::check_address(const std::string& url) const {
  if (!url.starts_with("https://") && !(settings_.dangerous_insecure_transport && url.starts_with("http://"))) {
    return std::unexpected("the update address is not HTTPS: " + url);
  }
  return {};
}

std::expected<std::string, std::string> Updater::fetch_manifest(const std::string& url, int* status) {
  if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
  // Reads `proxy_`, so the caller must hold the mutex, as check does. `*status` is written only
  // once a response has arrived and is meaningless after an earlier error.
  auto client = http::Client::create({.timeout_ms = kUpdateTimeoutMs, .use_environment_proxy = true, .proxy = proxy_});
  if (!client) return std::unexpected(client.error());
  auto response = client->send({.method = "GET",
                                .url = url,
                                .headers = {{"Accept", "application/json, */*"}},
                                .body = "",
                                .max_body_bytes = kMaxManifestBytes});
  if (!response) return std::unexpected("update request failed: " + response.error().message);
  *status = response->status();
  auto body = response->read_bytes();
  if (!body) return std::unexpected("update request failed: " + body.error().message);
  return std::move(*body);
}

commands::CommandResult Updater::check(const json::Value& args) {
  platform::MutexLock lock(mutex_);
  // The settings' download proxy, when one is set, carries the check and the download after it.
  const json::Value* proxy = args.is_object() ? args.find("proxy") : nullptr;
  // Set before anything can fail, so even an unsuccessful check changes the proxy the next install
  // uses; a check without a proxy clears it.
  proxy_ = proxy && proxy->is_string() ? proxy->as_string() : std::string();
  if (settings_.endpoints.empty()) return std::unexpected(no_update_service("no update endpoint is configured"));
  std::string url = update_endpoint_url(settings_.endpoints.front(), version_text_);
  int status = 0;
  auto body = fetch_manifest(url, &status);
  // Only a failed request is looked at this way: a placeholder host then reports a missing
  // service, while a real host keeps its plain error.
  if (!body && placeholder_endpoint(url)) return std::unexpected(no_update_service(std::move(body).error()));
  if (!body) return std::unexpected(body.error());
  auto offer = read_update_reply(status, *body, version_);
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return commands::Answer::null();
  // Ids start at 1 and only grow, so an id is not reused after its offer has been installed.
  std::uint64_t rid = next_rid_++;
  json::Value answer;
  answer.set("rid", rid);
  answer.set("version", (*offer)->version);
  answer.set("currentVersion", version_text_);
  answer.set("date", (*offer)->pub_date ? json::Value(*(*offer)->pub_date) : json::Value(nullptr));
  answer.set("body", (*offer)->notes ? json::Value(*(*offer)->notes) : json::Value(nullptr));
  // The offer is moved only after the answer has been filled from it. Earlier offers stay in the
  // map and can still be installed by their id.
  offers_[rid] = std::move(**offer);
  return commands::Answer::raw_json(json::to_string(answer, json::Style::Compact));
}

commands::CommandResult Updater::install(const json::Value& args, const Emit& emit, const platform::Environment& env) {
  // Held through the whole download, so another thread's check waits until the install ends, and
  // `it` and `offer` stay valid throughout. `emit` runs under this lock as well.
  platform::MutexLock lock(mutex_);
  if (offers_.empty()) return std::unexpected(std::string("no update has been offered; check for updates first"));
  // The map is ordered by id and ids grow, so the last entry is the newest offer. It is the
  // default when no numeric rid is given.
  auto it = std::prev(offers_.end());
  if (const json::Value* rid = args.is_object() ? args.find("rid") : nullptr; rid && rid->is_number()) {
    it = offers_.find(rid->as_number().u);
    if (it == offers_.end()) return std::unexpected(std::string("the update offer is no longer known; check again"));
  }
  const UpdateOffer& offer = it->second;
  // The setting is Base64 around the whole key file, whose key line is Base64 again, hence a
  // decode here and another in the parser. An empty setting decodes without error, so it is tested
  // separately. The offer's signature is wrapped the same way.
  auto pubkey_text = decode_base64(settings_.pubkey);
  if (settings_.pubkey.empty() || !pubkey_text)
    return std::unexpected(no_update_service("no update public key is configured"));
  auto key = parse_minisign_public_key(*pubkey_text);
  if (!key) return std::unexpected(key.error());
  auto signature_text = decode_base64(offer.signature);
  if (!signature_text) return std::unexpected(std::string("the update signature is not valid Base64"));
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) return std::unexpected("the update was refused: " + signature.error());
  // What the signature vouches for is known before a byte is downloaded: its key, and the file
  // and version its trusted comment names, which must be the offer's and newer than ours.
  if (auto trusted = verify_trusted_comment(*key, *signature); !trusted) {
    return std::unexpected("the update was refused: " + trusted.error());
  }
  // Must follow verify_trusted_comment: until the global signature has matched, the file and
  // version named in the comment prove nothing.
  if (auto release = check_signed_release(signature->trusted_comment, offer, version_); !release) {
    return std::unexpected(release.error());
  }
  if (auto ok = check_address(offer.url); !ok) return std::unexpected(ok.error());
  // Resolved before the download, so a missing or unreadable program file fails early.
  auto target = program_target(program_);
  if (!target) return std::unexpected(target.error());

  // The file goes straight to a sibling of the program, is verified there, and only then takes
  // the program's place; it is never held whole in memory.
  std::optional<std::string> download_failed;
  http::StreamGetOptions get;
  get.url = offer.url;
  get.client = http::ClientOptions{.timeout_ms = kUpdateTimeoutMs, .use_environment_proxy = true, .proxy = proxy_};
  get.max_body_bytes = kMaxUpdateFileBytes;
  const auto produce = [&](const files::PieceSink& put) {
    const auto on_head = [&](const http::StreamHead& head) -> std::expected<void, std::string> {
      // An announced size over the limit stops the transfer before the body is read; a reply that
      // announces none is left to max_body_bytes.
      if (head.content_length && *head.content_length > kMaxUpdateFileBytes) {
        return std::unexpected("the update file is larger than " + http::size_text(kMaxUpdateFileBytes));
      }
      json::Value data;
      // The total is sent as decimal text, or null when the server gave no length, whereas
      // chunkLength below is a number.
      auto length = head.content_length ? json::Value(std::to_string(*head.content_length)) : json::Value(nullptr);
      data.set("contentLength", std::move(length));
      emit(kProgressEvent, progress("Started", std::move(data)));
      return {};
    };
    const auto on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
      // The piece is passed on before its progress is reported, so the chunk lengths add up to
      // what has been handed over for writing.
      put(piece);
      json::Value data;
      data.set("chunkLength", static_cast<std::uint64_t>(piece.size()));
      emit(kProgressEvent, progress("Progress", std::move(data)));
      return {};
    };
    // `produce` returns nothing, so a failed transfer is recorded in `download_failed` for
    // `verify` to report. A Callback failure is one of the handlers above refusing, such as the
    // size limit.
    auto streamed = http::stream_get(get, on_head, on_piece);
    if (streamed) return;
    const http::StreamGetError& e = streamed.error();
    if (e.stage == http::StreamGetError::Stage::Status) {
      download_failed = "update download failed with status " + std::to_string(e.status);
    } else if (e.stage == http::StreamGetError::Stage::Callback) {
      download_failed = "update download failed: " + e.message;
    } else {
      download_failed = "update request failed: " + e.message;
    }
  };
  const auto verify = [&](const fs::path& written) -> std::optional<std::string> {
    // A broken transfer may have left a partial file, so its own error is returned before the
    // signature is tried; otherwise the user would read of a signature mismatch instead of the
    // network failure.
    if (download_failed) return download_failed;
    // The trusted comment was verified earlier, so this content check completes the pair of checks
    // a minisign signature needs.
    if (auto verified = verify_file(*key, *signature, written); !verified) {
      return "the update was refused: " + verified.error();
    }
    // Sent once the signature has matched but before the program file is replaced, so an error can
    // still follow "Finished".
    emit(kProgressEvent, progress("Finished", json::Value(nullptr)));
    return std::nullopt;
  };
  // Both lambdas capture locals by reference and are valid only during this call. A text returned
  // by `verify` comes back as a Check failure and is shown unchanged.
  auto replaced =
      env.replace_file_pieces(target->path, produce, {.mode = target->mode, .exact_mode = true, .check = verify});
  if (!replaced) return std::unexpected(replace_failure_text(target->path, replaced.error()));
  // Only a completed install removes the offer; after a failure it stays and can be tried again
  // with the same rid.
  offers_.erase(it);
  return commands::Answer::null();
}

commands::CommandResult Updater::install(const json::Value& args, commands::AppHandle& app) {
  // The result of emitting is discarded on purpose: a progress event that cannot be delivered does
  // not stop the install.
  return install(
      args, [&app](std::string_view event, const json::Value& payload) { (void)app.emit(event, payload); },
      app.environment());
}

}  // namespace velmora::updates
