/*
 * Resolves the folders the program uses on Linux from environment variables, the user's
 * user-dirs.dirs file, the standard library's temporary folder lookup and /proc/self/exe. The data
 * and configuration lookups share one rule: an absolute XDG variable wins, otherwise a fixed path
 * below HOME. The Downloads lookup puts a small line parser on top of that rule and falls back to
 * a folder below HOME. No result is kept here between calls.
 */
#include "platform/app_dirs.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/environment.h"

namespace velmora::app_dirs {

namespace fs = std::filesystem;

namespace {

// The data folders are the process's own: every part of the program, and a child, sees the same.
std::optional<std::string> env_nonempty(const char* name) {
  std::optional<std::string> value = platform::process_environment().variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// XDG base directory variables count only when they hold an absolute path.
std::optional<fs::path> xdg_base(const char* name) {
  std::optional<std::string> value = env_nonempty(name);
  // Indexing the first character is in range because env_nonempty has already turned an empty
  // value into nullopt.
  if (!value || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

// With HOME=/home/u and XDG_DATA_HOME unset or "data", ".local/share" gives /home/u/.local/share.
std::expected<fs::path, std::string> xdg_base_or_home(const char* name, const char* home_relative) {
  if (std::optional<fs::path> base = xdg_base(name)) return *base;
  if (std::optional<std::string> home = env_nonempty("HOME")) return fs::path(*home) / home_relative;
  return std::unexpected(std::string("neither ") + name + " nor HOME is set");
}

// One user-dirs.dirs line of the form XDG_DOWNLOAD_DIR="$HOME/..." or XDG_DOWNLOAD_DIR="/...",
// with shell backslash escapes inside the quotes. Anything else is not a usable value.
std::optional<fs::path> parse_download_line(std::string_view line, const std::optional<std::string>& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  skip_blanks();
  // This also rejects longer names that share the prefix, such as XDG_DOWNLOAD_DIRS.
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      closed = true;
      break;
    }
    // The escaped character is taken literally, so \" adds a quote to the value instead of closing
    // it.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  if (!closed) return std::nullopt;

  constexpr std::string_view kHome = "$HOME";
  // The next character must end the name: "$HOMEWORK/x" is not expanded, and fails the absolute
  // path test below.
  if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    if (!home) return std::nullopt;
    // Leading slashes go because joining fs::path with an absolute right side would discard the
    // home folder. "$HOME/Files" leaves "Files" and gives /home/u/Files.
    std::string rest = value.substr(kHome.size());
    while (rest.starts_with('/')) rest.erase(0, 1);
    return rest.empty() ? fs::path(*home) : fs::path(*home) / rest;
  }
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> app_data_dir() {
  std::expected<fs::path, std::string> base = xdg_base_or_home("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected(base.error());
  return *base / kAppIdentifier;
}

std::expected<fs::path, std::string> app_local_data_dir() { return app_data_dir(); }

std::expected<fs::path, std::string> downloads_dir() {
  const std::optional<std::string> home = env_nonempty("HOME");
  if (std::expected<fs::path, std::string> config = xdg_base_or_home("XDG_CONFIG_HOME", ".config")) {
    // A missing file is no error: getline fails at once, nothing is found and the fallback below
    // applies.
    std::ifstream file(*config / "user-dirs.dirs");
    std::optional<fs::path> found;
    for (std::string line; std::getline(file, line);) {
      // The last assignment wins, as when the file is sourced by a shell.
      if (std::optional<fs::path> dir = parse_download_line(line, home)) found = std::move(dir);
    }
    if (found) return *found;
  }
  // HOME is required only here, so an absolute path in user-dirs.dirs still works without it.
  if (!home) return std::unexpected(std::string("HOME is not set"));
  return fs::path(*home) / "Downloads";
}

std::expected<fs::path, std::string> temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected("cannot find the temporary folder: " + ec.message());
  return dir;
}

std::expected<fs::path, std::string> resource_dir() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  return program.parent_path();
}

}  // namespace velmora::app_dirs
