/*
 * Signs update files and serves them, along with the reply to the update check, over loopback
 * HTTP. The signing helpers run the minisign program through a shell and return the text files it
 * writes in Base64. The server's handler records the request target, copies what it needs under
 * the mutex, unlocks and then writes: targets under "/download/" get the file or a flood, others
 * the check reply. The setters take the same mutex, so a change applies to requests handled after
 * it.
 */
#include "peers/update_server/update_server.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmora::peers {
namespace fs = std::filesystem;
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over. "M" is 77, which gives the indexes 19 and 16 and so "TQ==";
  // "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool run(const std::string& command) {
  int status = std::system(command.c_str());
  // system returns a wait status, not an exit code, so it has to be unpacked; a shell that could
  // not be run or was killed by a signal counts as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::expected<MinisignKeys, std::string> make_minisign_keys(const fs::path& dir) {
  MinisignKeys keys{dir / "test.pub", dir / "test.key", ""};
  fs::create_directories(dir);
  // -W makes the key without a password, so signing later needs no prompt; -f replaces a pair
  // already in the folder.
  if (!run("minisign -G -W -f -p '" + keys.public_key.string() + "' -s '" + keys.secret_key.string() +
           "' >/dev/null 2>&1")) {
    return std::unexpected(std::string("minisign could not make a key pair"));
  }
  keys.public_key_setting = base64(read_file(keys.public_key));
  return keys;
}

std::expected<std::string, std::string> minisign_signature(const MinisignKeys& keys, const fs::path& dir,
                                                           const std::string& content,
                                                           std::optional<std::string> trusted_comment,
                                                           const std::string& file_name, bool legacy) {
  fs::path signing = dir / "to-sign";
  fs::create_directories(signing);
  fs::path file = signing / file_name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // minisign reads the file.
  std::ofstream(file, std::ios::binary) << content;
  fs::path sig = signing / (file_name + ".minisig");
  // Clears the signature of an earlier call with the same file name, so the text read below comes
  // from this run.
  fs::remove(sig);
  std::string command =
      "minisign -S -s '" + keys.secret_key.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "'";
  if (trusted_comment) command += " -t '" + *trusted_comment + "'";
  if (legacy) command += " -l";
  // With /dev/null as its input, minisign meets end of file instead of waiting for someone to
  // type.
  if (!run(command + " </dev/null >/dev/null 2>&1")) return std::unexpected(std::string("minisign could not sign"));
  return base64(read_file(sig));
}

std::string release_comment(const std::string& version, const std::string& file_name) {
  return "timestamp:1765800000\tfile:" + file_name + "\tversion:" + version;
}

std::expected<std::unique_ptr<UpdateServer>, std::string> UpdateServer::start() {
  std::unique_ptr<UpdateServer> self(new UpdateServer());
  UpdateServer* raw = self.get();
  auto server = LoopbackHttpServer::start([raw](const HttpRequest& request, Connection& connection) {
    std::unique_lock lock(raw->mutex_);
    raw->targets_.push_back(request.target);
    if (request.target.starts_with("/download/")) {
      if (raw->file_flood_) {
        const auto size = raw->file_flood_size_;
        const std::string filler = raw->file_flood_filler_;
        // Unlocked before writing, since a flood without end would otherwise keep the mutex and
        // block the setters and targets().
        lock.unlock();
        write_large_reply(connection, "application/octet-stream", size, filler);
        return;
      }
      std::string file = raw->file_;
      lock.unlock();
      connection.write(http_reply(200, "application/octet-stream", file));
      return;
    }
    Reply reply = raw->reply_;
    lock.unlock();
    if (reply.flood_bytes || reply.flood_endless) {
      write_large_reply(connection, "application/json", reply.flood_endless ? std::nullopt : reply.flood_bytes);
      return;
    }
    std::string body = reply.body;
    // 10 is the length of "{file_url}". The search starts from the front after each replacement
    // and ends because the address put in does not contain the placeholder.
    for (std::size_t at = body.find("{file_url}"); at != std::string::npos; at = body.find("{file_url}")) {
      body.replace(at, 10, raw->file_url());
    }
    // HTTP allows no body in a 204 reply, so any scripted one is dropped.
    connection.write(http_reply(reply.status, "application/json", reply.status == 204 ? "" : body));
  });
  if (!server) return std::unexpected(server.error());
  self->server_ = std::move(*server);
  return self;
}

void UpdateServer::set_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void UpdateServer::set_file(std::string bytes) {
  std::lock_guard lock(mutex_);
  file_ = std::move(bytes);
  // Ends an earlier set_file_flood; the handler tests this flag before it looks at file_.
  file_flood_ = false;
}

void UpdateServer::set_file_flood(std::optional<std::uint64_t> size, std::string filler) {
  std::lock_guard lock(mutex_);
  file_flood_ = true;
  file_flood_size_ = size;
  file_flood_filler_ = std::move(filler);
}

std::string UpdateServer::endpoint() const {
  return server_->base_url() +
         "/functions/v1/velmora-update?target={{target}}&arch={{arch}}&current_version={{current_version}}";
}

std::string UpdateServer::file_url() const { return server_->base_url() + "/download/update.bin"; }

std::vector<std::string> UpdateServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

}  // namespace velmora::peers
