#include "platform/path_containment.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace velmora::paths {

namespace fs = std::filesystem;

namespace {

// The kernel's limit on links followed in one lookup (MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

std::string system_text(int error_number) { return std::system_category().message(error_number); }

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  // lexically_normal leaves "." only for the current folder itself, which names no folder below.
  for (const fs::path& part : p.lexically_normal()) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

void push_front_parts(std::deque<fs::path>& pending, const fs::path& relative) {
  std::vector<fs::path> parts(relative.begin(), relative.end());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(*it);
}

}  // namespace

std::expected<fs::path, std::string> resolve_links(const fs::path& path) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    absolute = cwd / path;
  }
  std::deque<fs::path> pending;
  push_front_parts(pending, absolute.relative_path());
  fs::path resolved = "/";
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing there (or a file where a folder would be): the rest can only be joined as
      // text. Checking each later part still matters, since ".." may lead back to real folders.
      if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(system_text(errno));
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::unexpected(system_text(ELOOP));
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::unexpected(ec.message());
    if (target.is_absolute()) resolved = "/";
    push_front_parts(pending, target.relative_path());
  }
  return resolved;
}

bool lexically_within(const fs::path& path, const fs::path& folder, bool or_equal) {
  std::vector<fs::path> inner = components(path);
  std::vector<fs::path> outer = components(folder);
  if (inner.size() < outer.size()) return false;
  if (inner.size() == outer.size() && !or_equal) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

std::expected<bool, std::string> resolves_within(const fs::path& candidate, const fs::path& root, bool or_equal) {
  auto inner = resolve_links(candidate);
  if (!inner) return std::unexpected(std::move(inner).error());
  auto outer = resolve_links(root);
  if (!outer) return std::unexpected(std::move(outer).error());
  return lexically_within(*inner, *outer, or_equal);
}

std::optional<fs::path> first_link_below(const fs::path& root, const fs::path& path) {
  fs::path at = root;
  for (const fs::path& part : path.lexically_normal().lexically_relative(root.lexically_normal())) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

std::optional<fs::path> first_link_below_folder_named(const fs::path& path, std::string_view root_name) {
  const fs::path normal = path.lexically_normal();
  // From `path` itself: a path that is the root folder has nothing below it to check, and the
  // nearest folder of that name is the one meant (a folder of that name higher up is not).
  for (fs::path folder = normal; folder.has_relative_path(); folder = folder.parent_path()) {
    if (folder.filename() == root_name) return first_link_below(folder, normal);
  }
  return std::nullopt;
}

}  // namespace velmora::paths
