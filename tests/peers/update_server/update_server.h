// update_server.h: stands in for the update service: a loopback HTTP server answering the
// update check and serving the update file, with a minisign key pair made at test time by
// Debian's `minisign` to sign what it serves.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/loopback_http_server.h"

namespace velmora::peers {

// A minisign key pair in `dir` (no password), made with the minisign program.
struct MinisignKeys {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;
  // Base64 of the public-key file's text, as the updater settings hold it.
  std::string public_key_setting;
};
std::expected<MinisignKeys, std::string> make_minisign_keys(const std::filesystem::path& dir);

// The Base64 of the .minisig text of `content` signed with `keys`, as a file called `file_name`
// and with `trusted_comment` (none: minisign's own, "timestamp:<t>\tfile:<file_name>\thashed");
// `legacy` signs the bytes themselves instead of their BLAKE2b digest.
std::expected<std::string, std::string> minisign_signature(const MinisignKeys& keys, const std::filesystem::path& dir,
                                                           const std::string& content,
                                                           std::optional<std::string> trusted_comment = std::nullopt,
                                                           const std::string& file_name = "update.bin",
                                                           bool legacy = false);
// The trusted comment a release of `version` served as "update.bin" is signed with.
std::string release_comment(const std::string& version, const std::string& file_name = "update.bin");

class UpdateServer {
 public:
  struct Reply {
    int status = 204;
    std::string body;  // the check's JSON reply; "{file_url}" is replaced by the file's address
    // Instead of `body`: a 200 body of this many filler bytes, or one without end.
    std::optional<std::uint64_t> flood_bytes{};
    bool flood_endless = false;
  };

  static std::expected<std::unique_ptr<UpdateServer>, std::string> start();

  // What the next checks answer, and the bytes behind "/download/update.bin".
  void set_reply(Reply reply);
  void set_file(std::string bytes);
  // Serves the file as `size` bytes of `filler` (none: without end), streamed, instead.
  void set_file_flood(std::optional<std::uint64_t> size, std::string filler = "u");
  std::string endpoint() const;  // with the {{...}} placeholders
  std::string file_url() const;
  // The request targets seen so far.
  std::vector<std::string> targets() const;

 private:
  UpdateServer() = default;
  std::unique_ptr<LoopbackHttpServer> server_;
  mutable std::mutex mutex_;
  Reply reply_;
  std::string file_;
  bool file_flood_ = false;
  std::optional<std::uint64_t> file_flood_size_;
  std::string file_flood_filler_;
  std::vector<std::string> targets_;
};

}  // namespace velmora::peers
