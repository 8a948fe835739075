/*
 * Turns a requested URL path into a file on disk or a refusal. The path is decoded once and made
 * canonical, then compared with the equally canonical jobs folder; every failure gives the same
 * text with the decoded path.
 */
#include "shell/asset_scope.h"

#include <system_error>

namespace velmora::shell {
namespace fs = std::filesystem;
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A malformed escape is copied unchanged: "%4" and "%zz" stay as they are, while "%41" becomes
    // "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::expected<fs::path, std::string> resolve_asset_path(std::string_view encoded_path, const fs::path& app_data_dir) {
  std::string decoded = percent_decode(encoded_path);
  std::string refusal = "asset protocol not configured to allow the path: " + decoded;
  if (decoded.empty() || decoded.front() != '/' || decoded.find('\0') != std::string::npos)
    return std::unexpected(refusal);
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(decoded), ec);
  if (ec) return std::unexpected(refusal);
  fs::path jobs = fs::canonical(app_data_dir / "jobs", ec);
  if (ec) return std::unexpected(refusal);
  // Strictly below the jobs folder, compared by whole components.
  auto f = file.begin();
  // With jobs at /d/jobs, the file /d/jobs-old/a fails at "jobs-old", though a plain text prefix
  // test would accept it.
  for (auto j = jobs.begin(); j != jobs.end(); ++j, ++f) {
    if (f == file.end() || *f != *j) return std::unexpected(refusal);
  }
  // Having no component left here means the path is the jobs folder itself.
  if (f == file.end() || !fs::is_regular_file(file, ec)) return std::unexpected(refusal);
  return file;
}

}  // namespace velmora::shell
