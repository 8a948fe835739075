/*
 * Serves registered files over loopback HTTP, with faults that can be scripted per file, and
 * records what clients asked for. Files and scripts are kept by name in separate maps; handle
 * records each request, copies the matching file and script under mutex_, and then writes the file
 * reply without the lock, so a slow or stalled body does not block other requests. Generated files
 * are never stored: their digest and their body both come from generated_bytes, which is why the
 * two agree.
 */
#include "peers/download_server/download_server.h"

#include <algorithm>
#include <thread>

#include "platform/sha256.h"

namespace velmora::peers {
namespace {

// The most that is hashed or written in one step. It bounds memory for large generated files and
// sets how often the body loop looks at its script.
constexpr std::size_t kPiece = 256 * 1024;

// One block of noise, repeated: a period that no piece size divides, so shifted ranges differ,
// and large files cost a copy per byte, not a computation.
constexpr std::size_t kPeriod = 1'048'583;

// The fixed start value makes the block the same in every run, and the static is built once even
// when several threads ask first. Changing the start value, the shifts or the period changes the
// content and digest of the generated files.
const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b(kPeriod, '\0');
    std::uint64_t x = 0x243F6A8885A308D3ULL;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return b;
  }();
  return block;
}

// Empty bytes mark a generated file. For given bytes the offset must lie within them, since substr
// throws beyond the end; handle calls this only for offsets below the file size.
std::string piece_of(const DownloadFile& file, std::uint64_t offset, std::size_t length) {
  if (!file.bytes.empty()) return file.bytes.substr(offset, length);
  return generated_bytes(offset, length);
}

}  // namespace

std::string generated_bytes(std::uint64_t offset, std::size_t length) {
  const std::string& block = pattern_block();
  std::string out;
  out.reserve(length);
  // Only the first copy can start inside the block; later ones start at 0. For offset 1,048,580
  // and length 10, three bytes come from the block's end and seven from its start.
  std::size_t at = static_cast<std::size_t>(offset % kPeriod);
  while (out.size() < length) {
    const std::size_t take = std::min(length - out.size(), kPeriod - at);
    out.append(block, at, take);
    at = 0;
  }
  return out;
}

std::string generated_sha256(std::uint64_t size) {
  sha256::Hasher hasher;
  // A size of 600,000 is hashed as 262,144, 262,144 and 75,712 bytes. Size 0 skips the loop and
  // gives the digest of empty input.
  for (std::uint64_t at = 0; at < size; at += kPiece) {
    hasher.update(generated_bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at))));
  }
  return sha256::to_hex(hasher.finish());
}

std::expected<std::unique_ptr<DownloadServer>, std::string> DownloadServer::start() {
  std::unique_ptr<DownloadServer> self(new DownloadServer());
  // The handler keeps this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move.
  DownloadServer* raw = self.get();
  auto server = LoopbackHttpServer::start([raw](const HttpRequest& r, Connection& c) { raw->handle(r, c); });
  if (!server) return std::unexpected(std::move(server).error());
  self->server_ = std::move(*server);
  return self;
}

// Stopping comes first because members are destroyed in reverse order: the maps and mutex_ would
// go before server_, while a handler might still use them.
DownloadServer::~DownloadServer() { stop(); }

void DownloadServer::stop() {
  if (server_) server_->stop();
}

std::string DownloadServer::add_file(const std::string& name, std::string bytes) {
  // Hashed before the bytes are moved away, and before the lock is taken so that requests need not
  // wait for it.
  std::string digest = sha256::hex_digest(bytes);
  std::lock_guard lock(mutex_);
  files_[name] = DownloadFile{std::move(bytes), 0};
  return digest;
}

std::string DownloadServer::add_generated_file(const std::string& name, std::uint64_t size) {
  std::string digest = generated_sha256(size);
  std::lock_guard lock(mutex_);
  files_[name] = DownloadFile{{}, size};
  return digest;
}

// Replaces the whole script of that name. The file need not exist yet, and replacing the file
// later keeps the script.
void DownloadServer::script(const std::string& name, DownloadFileScript script) {
  std::lock_guard lock(mutex_);
  scripts_[name] = script;
}

std::string DownloadServer::base_url() const { return server_->base_url(); }
std::string DownloadServer::url(const std::string& name) const { return base_url() + "/files/" + name; }
std::string DownloadServer::redirect_url(const std::string& name, int hops) const {
  return base_url() + "/redirect/" + std::to_string(hops) + "/" + name;
}

std::vector<DownloadRequest> DownloadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::uint64_t DownloadServer::body_bytes_sent(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = bytes_sent_.find(name);
  return it == bytes_sent_.end() ? 0 : it->second;
}

void DownloadServer::handle(const HttpRequest& request, Connection& connection) {
  std::string target = request.target;
  DownloadRequest record{request.method, target, request.header("Range"), false,
                         request.header("Proxy-Authorization").has_value()};
  if (target.starts_with("http://")) {
    record.proxied = true;
    const std::size_t path = target.find('/', 7);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  // Signed links: the query names no other file.
  target = target.substr(0, target.find('?'));
  // Copies, so that the reply goes on unchanged if a test replaces the file or its script
  // meanwhile.
  DownloadFile file;
  DownloadFileScript script;
  std::string name;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(record);
    if (target.starts_with("/redirect/")) {
      // "/redirect/" is 10 characters long, so the hop count starts there. "/redirect/2/a" leads
      // to "/redirect/1/a" and that to "/files/a".
      const std::size_t slash = target.find('/', 10);
      const int hops = std::stoi(target.substr(10, slash - 10));
      const std::string rest = target.substr(slash + 1);
      const std::string next = hops > 1 ? "/redirect/" + std::to_string(hops - 1) + "/" + rest : "/files/" + rest;
      connection.write(http_reply(302, "text/plain", "", {{"Location", next}}));
      return;
    }
    if (target.starts_with("/files/")) {
      name = target.substr(7);
      if (auto it = files_.find(name); it != files_.end()) {
        file = it->second;
        found = true;
      }
      if (auto it = scripts_.find(name); it != scripts_.end()) script = it->second;
    }
  }
  if (!found) {
    connection.write(http_reply(404, "text/plain", "not found"));
    return;
  }
  const std::uint64_t size = file.size();
  // The head is put together by hand because its length may be missing, off by one or a number
  // that no integer type here can hold. A status for HEAD alone wins over the general one.
  if (request.method == "HEAD") {
    const std::uint16_t status = script.head_status.value_or(script.status.value_or(200));
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"}};
    switch (script.head_length) {
      case HeadLength::Exact: headers.push_back({"Content-Length", std::to_string(size)}); break;
      case HeadLength::OneMore: headers.push_back({"Content-Length", std::to_string(size + 1)}); break;
      case HeadLength::Overflowing: headers.push_back({"Content-Length", "99999999999999999999999"}); break;
      case HeadLength::Missing: break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    connection.write(head);
    return;
  }
  if (script.status) {
    connection.write(http_reply(*script.status, "text/plain", "scripted status"));
    return;
  }
  std::uint64_t from = 0;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  if (record.range && script.honor_range && record.range->starts_with("bytes=")) {
    const std::string spec = record.range->substr(6);
    // Only the start of the range is used and the reply runs to the end of the file. For 1,000
    // bytes and "bytes=100-" the reply is "bytes 100-999/1000" with 900 bytes.
    from = std::stoull(spec.substr(0, spec.find('-')));
    // Also keeps size - from below from wrapping around. An empty file answers any honored range
    // this way.
    if (from >= size) {
      connection.write(http_reply(416, "text/plain", ""));
      return;
    }
    status = 206;
    headers.push_back({"Content-Range",
                       "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size)});
  }
  const std::uint64_t body_length = size - from;
  std::optional<std::size_t> length_header = static_cast<std::size_t>(body_length);
  // With a Content-Length a client would stop reading at the file's end and never meet the extra
  // bytes.
  if (script.extra_bytes > 0 || script.omit_get_length) length_header.reset();
  if (!connection.write(http_reply_head(status, "application/octet-stream", length_header, headers))) return;

  // Counts this reply's body bytes, not the position in the file, so cut_after and stall_after are
  // measured from the start of the range.
  std::uint64_t sent = 0;
  const auto started = std::chrono::steady_clock::now();
  // Counted before the write, so a client that has read everything already sees the count.
  auto send = [&](std::string piece) -> bool {
    {
      std::lock_guard lock(mutex_);
      bytes_sent_[name] += piece.size();
    }
    if (!connection.write(piece)) return false;
    sent += piece.size();
    return true;
  };
  const std::uint64_t total = body_length + script.extra_bytes;
  while (sent < total) {
    if (script.cut_after && sent >= *script.cut_after) return;
    if (script.stall_after && sent >= *script.stall_after) {
      while (connection.sleep_for(std::chrono::milliseconds(50))) {}
      return;
    }
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - sent));
    // Shortens the piece so that the cut falls on the exact byte: a cut after 300,000 sends
    // 262,144 and then 37,856. The checks above ensure that the subtraction cannot go below zero.
    if (script.cut_after) length = static_cast<std::size_t>(std::min<std::uint64_t>(length, *script.cut_after - sent));
    if (script.stall_after)
      length = static_cast<std::size_t>(std::min<std::uint64_t>(length, *script.stall_after - sent));
    // About twenty pieces a second, so the rate is even: 1,000,000 bytes per second gives pieces
    // of 50,000. The minimum of 1 keeps very low rates moving.
    if (script.bytes_per_second > 0)
      length = static_cast<std::size_t>(
          std::min<std::uint64_t>(length, std::max<std::uint64_t>(1, script.bytes_per_second / 20)));
    const std::uint64_t offset = from + sent;
    std::string piece;
    if (offset >= size) {
      piece.assign(length, 'x');
    } else {
      // A piece may cross the end of the file. With 10 file bytes and 5 extra, the piece holds the
      // 10 and then five 'x'.
      const std::size_t own = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
      piece = piece_of(file, offset, own);
      piece.append(length - own, 'x');
      // Only the file's first byte is changed, so a range that starts later gets the right bytes.
      if (script.wrong_bytes && offset == 0 && !piece.empty()) piece[0] = static_cast<char>(piece[0] ^ 0x5a);
    }
    if (!send(std::move(piece))) return;
    if (script.bytes_per_second > 0) {
      // The due time is reckoned from the start of the body, not from the last piece, so small
      // delays do not add up.
      const auto due = started + std::chrono::microseconds(sent * 1'000'000 / script.bytes_per_second);
      const auto now = std::chrono::steady_clock::now();
      if (due > now && !connection.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) return;
    }
  }
}

}  // namespace velmora::peers
