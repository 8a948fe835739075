// small_volume.h: a tmpfs of a few hundred kilobytes mounted on a test's folder, to meet a full
// disk for real. Mounting needs root (CI runs as root); where the mount is refused the test
// skips with the reason.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::test {

class SmallVolume {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (created), read-only when asked (no writer, root
  // included, gets past it); null with the reason in `why` when refused.
  static std::unique_ptr<SmallVolume> mount(const std::filesystem::path& folder, std::uint64_t bytes, std::string& why,
                                            bool read_only = false) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
      why =
          "cannot mount a small tmpfs here (" + std::string(std::strerror(errno)) + "); the full-disk case needs root";
      return nullptr;
    }
    return std::unique_ptr<SmallVolume>(new SmallVolume(folder));
  }
  ~SmallVolume() { ::umount2(folder_.c_str(), MNT_DETACH); }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(folder_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Fills the volume with one file until `left` bytes stay free (0: until a write fails).
  void fill_leaving(std::uint64_t left) {
    const std::filesystem::path filler = folder_ / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    while (free_bytes() > left) {
      if (::write(fd, block.data(), block.size()) <= 0) break;
    }
    if (left == 0) {
      while (::write(fd, "f", 1) == 1) {}
    }
    ::close(fd);
  }
  void empty_filler() {
    std::error_code ec;
    std::filesystem::remove(folder_ / ".filler", ec);
  }

 private:
  explicit SmallVolume(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace velmora::test
