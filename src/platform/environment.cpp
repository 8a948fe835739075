#include "platform/environment.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/unicode.h"

namespace velmora::platform {

namespace fs = std::filesystem;

std::optional<std::string> Environment::variable(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::chrono::milliseconds Environment::wait(Wait, std::chrono::milliseconds usual) const { return usual; }

std::expected<std::uint64_t, std::string> Environment::free_space(const fs::path& folder) const {
  fs::path p = folder;
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  if (p.empty()) p = "/";
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::string> Environment::text(std::string_view name) const {
  std::optional<std::string> value = variable(name);
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> Environment::word(std::string_view name) const {
  std::optional<std::string> value = text(name);
  if (!value) return std::nullopt;
  return unicode::ascii_lower(unicode::trim(*value));
}

bool Environment::flag(std::string_view name) const {
  const std::optional<std::string> value = word(name);
  return value && is_on_word(*value);
}

bool is_on_word(std::string_view word) { return word == "1" || word == "on" || word == "yes" || word == "true"; }

const Environment& process_environment() {
  static const Environment process;
  return process;
}

}  // namespace velmora::platform
