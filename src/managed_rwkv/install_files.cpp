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
  auto written = [&]() -> std::expected<void, int> {
    auto file = install_io::OutputFile::open(temp, O_CREAT | O_TRUNC);
    if (!file) return std::unexpected(file.error());
    if (auto ok = file->write(bytes, EIO); !ok) return ok;
    if (auto ok = file->close(true); !ok) return ok;
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
    return {};
  }();
  if (written) return {};
  ::unlink(temp.c_str());
  return std::unexpected(errno_text(written.error()));
}

std::expected<std::uint64_t, std::string> copy_file_hashed(const fs::path& from, const fs::path& to,
                                                           sha256::Hasher* hasher, const std::atomic<bool>* cancel,
                                                           const std::function<void(std::uint64_t)>& on_bytes) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_text(errno));
  auto out = install_io::OutputFile::open(to, O_CREAT | O_TRUNC);
  if (!out) {
    ::close(in);
    return std::unexpected(errno_text(out.error()));
  }
  std::vector<char> buffer(262144);
  std::uint64_t total = 0;
  std::expected<std::uint64_t, std::string> result;
  while (true) {
    if (cancel != nullptr && cancel->load()) break;
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(errno_text(errno));
      break;
    }
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (hasher != nullptr) hasher->update(piece);
    if (auto w = out->write(piece, EIO); !w) {
      result = std::unexpected(errno_text(w.error()));
      break;
    }
    total += static_cast<std::uint64_t>(n);
    if (on_bytes) on_bytes(total);
  }
  ::close(in);
  if (auto closed = out->close(false); !closed && result) result = std::unexpected(errno_text(closed.error()));
  if (!result) return result;
  return total;
}

fs::path staging_sibling(const fs::path& folder) { return fs::path(folder.string() + ".staging"); }

void remove_folder_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

int sweep_interrupted_rwkv_install(const fs::path& root_dir) {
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
        if (fs::remove_all(it->path(), e) != static_cast<std::uintmax_t>(-1) && !e) ++removed;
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
