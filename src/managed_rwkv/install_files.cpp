/*
 * Replaces, copies and removes files for the runtime installation, and clears away what an
 * interrupted one left behind. The first functions are thin adapters that reduce the platform
 * layer's errors to plain text. The sweep goes by names alone: it finds staging folders by the
 * suffix that staging_sibling appends, so changing that suffix means changing both places.
 */
#include "managed_rwkv/install_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/install_io.h"
#include "platform/process.h"
#include "platform/replace_file.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
std::string errno_text(int err) { return install_io::errno_text(err); }

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes,
                                              const platform::Environment& env) {
  auto written = env.replace_file(target, bytes);
  if (!written) return std::unexpected(std::move(written).error().cause);
  return {};
}

std::expected<std::uint64_t, std::string> copy_file_hashed(const fs::path& from, const fs::path& to,
                                                           sha256::Hasher* hasher, const std::atomic<bool>* cancel,
                                                           const std::function<void(std::uint64_t)>& on_bytes) {
  install_io::FileCopy copy;
  copy.hasher = hasher;
  copy.cancel = cancel;
  copy.on_bytes = on_bytes;
  auto copied = install_io::copy_file(from, to, copy);
  if (!copied) return std::unexpected(errno_text(copied.error().error));
  // A cancelled copy also ends here, with a smaller count and no error, so a caller that passes a
  // cancel flag has to check it before treating the file as complete.
  return copied->bytes;
}

// The suffix is added to the path's text, so "runtimes/a" gives "runtimes/a.staging" beside it.
// With a trailing slash the result would lie inside the folder instead.
fs::path staging_sibling(const fs::path& folder) { return fs::path(folder.string() + ".staging"); }

void remove_folder_quietly(const fs::path& folder, const platform::Environment& env) { (void)env.remove_all(folder); }

namespace {

// A record's temporary sibling that no running writer holds.
bool is_record_leftover(const std::string& name) {
  if (name == "manifest.json.tmp") return true;
  const std::optional<long> owner = files::temporary_sibling_owner(name, "manifest.json");
  // A temporary file whose owning process may still run is kept, since that process could be about
  // to move it into place.
  return owner && !process::may_still_run(static_cast<pid_t>(*owner));
}

int remove_record_leftovers(const fs::path& folder) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // symlink_status does not follow links, so a link with a matching name is left alone.
    if (is_record_leftover(it->path().filename().string()) && fs::is_regular_file(it->symlink_status(e)) &&
        fs::remove(it->path(), e)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

int sweep_interrupted_rwkv_install(const fs::path& root_dir, const platform::Environment& env) {
  int removed = 0;
  // Runtime folders sit in runtimes/, model folders and their unpacked folders in models/<id>/.
  std::vector<fs::path> folders{root_dir / "runtimes"};
  std::error_code ec;
  // A missing models folder only sets ec and ends the loop at once; the runtimes folder is still
  // swept.
  for (fs::directory_iterator it(root_dir / "models", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (fs::is_directory(it->symlink_status(e))) folders.push_back(it->path());
  }
  for (const fs::path& folder : folders) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (it->path().filename().string().ends_with(".staging") && fs::is_directory(it->symlink_status(e))) {
        // Counted only when remove_all reports no error.
        if (!env.remove_all(it->path())) ++removed;
      }
    }
    removed += remove_record_leftovers(folder);
    // A runtime folder holds its own record.
    if (folder == root_dir / "runtimes") {
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (fs::is_directory(it->symlink_status(e))) removed += remove_record_leftovers(it->path());
      }
    }
  }
  return removed;
}

}  // namespace velmora::managed_rwkv
