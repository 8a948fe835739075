#include "managed_rwkv/install_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/install_io.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
std::string errno_text(int err) { return install_io::errno_text(err); }

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path temp = fs::path(target.string() + ".tmp");
  int error = 0;
  if (auto written = install_io::write_record_file(temp, bytes, false); !written) {
    error = written.error().error;
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
  }
  if (error == 0) return {};
  ::unlink(temp.c_str());
  return std::unexpected(errno_text(error));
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
  return copied->bytes;
}

fs::path staging_sibling(const fs::path& folder) { return fs::path(folder.string() + ".staging"); }

void remove_folder_quietly(const fs::path& folder, const platform::Environment& env) { (void)env.remove_all(folder); }

int sweep_interrupted_rwkv_install(const fs::path& root_dir, const platform::Environment& env) {
  int removed = 0;
  // Runtime folders sit in runtimes/, model folders and their unpacked folders in models/<id>/.
  std::vector<fs::path> folders{root_dir / "runtimes"};
  std::error_code ec;
  for (fs::directory_iterator it(root_dir / "models", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (fs::is_directory(it->symlink_status(e))) folders.push_back(it->path());
  }
  for (const fs::path& folder : folders) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code e;
      const fs::file_status status = it->symlink_status(e);
      if (name.ends_with(".staging") && fs::is_directory(status)) {
        if (!env.remove_all(it->path())) ++removed;
      } else if (name == "manifest.json.tmp" && fs::is_regular_file(status)) {
        if (fs::remove(it->path(), e)) ++removed;
      }
    }
    // A runtime folder holds its own record.
    if (folder == root_dir / "runtimes") {
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        const fs::path temp = it->path() / "manifest.json.tmp";
        if (fs::is_directory(it->symlink_status(e)) && fs::is_regular_file(fs::symlink_status(temp, e)) &&
            fs::remove(temp, e)) {
          ++removed;
        }
      }
    }
  }
  return removed;
}

}  // namespace velmora::managed_rwkv
