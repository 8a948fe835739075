#include "app/startup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/local_data_reset.h"
#include "managed_pdf2zh/install_disk.h"
#include "managed_rwkv/install_files.h"
#include "pdf_pages/artifact_migration.h"
#include "pdf_runs/pdf2zh_invoke.h"
#include "velmora_jobs/export/export_target.h"
#include "velmora_jobs/store/crash_leftovers.h"
#include "velmora_jobs/store/job_staging.h"

namespace velmora::app {

namespace fs = std::filesystem;

namespace {

// Takes an exclusive lock on `fd`; false with errno when another program holds it.
bool lock_exclusively(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

// The lock is the process's own: one program holds a data folder at a time, so what it holds
// lives as long as the process does.
std::expected<void, std::string> hold_data_folder_lock(const fs::path& data_dir) {
  static std::mutex mutex;
  static struct {
    int folder = -1, file = -1;
  } held;
  std::lock_guard lock(mutex);
  if (held.file >= 0) return {};
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const std::string refusal = "另一个 Velmora 程序正在使用数据文件夹 " + data_dir.string() + "，请先关闭它。";
  // The folder itself is locked first: "velmora.lock" can be deleted while a program runs, and a
  // second program would then lock a new file of that name. A folder in use cannot be replaced
  // that way. The file stays locked too, for a program that locks only the file.
  int folder_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return std::unexpected("无法锁定数据文件夹 " + data_dir.string() + ": " + std::strerror(errno));
  if (!lock_exclusively(folder_fd)) {
    const int e = errno;
    ::close(folder_fd);
    if (e == EWOULDBLOCK) return std::unexpected(refusal);
    return std::unexpected("无法锁定数据文件夹 " + data_dir.string() + ": " + std::strerror(e));
  }
  const fs::path path = data_dir / kDataFolderLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int e = errno;
    ::close(folder_fd);
    return std::unexpected("无法打开数据文件夹锁 " + path.string() + ": " + std::strerror(e));
  }
  if (!lock_exclusively(fd)) {
    const int e = errno;
    ::close(fd);
    ::close(folder_fd);
    if (e == EWOULDBLOCK) return std::unexpected(refusal);
    return std::unexpected("无法锁定数据文件夹 " + path.string() + ": " + std::strerror(e));
  }
  held.folder = folder_fd;  // both kept open, so locked, until the process ends
  held.file = fd;
  return {};
}

void clean_up_interrupted_work(const fs::path& data_dir, const fs::path& local_data_dir,
                               const jobs::StoreEnvironment& store) {
  const platform::Environment& env = store.env();
  // Each sweep is best effort: what one cannot remove now it finds again at the next start.
  (void)remove_reset_leftovers(data_dir, env);
  if (local_data_dir != data_dir) (void)remove_reset_leftovers(local_data_dir, env);
  (void)pdf_runs::sweep_dead_engine_scratch(local_data_dir, env);
  (void)managed_pdf2zh::sweep_interrupted_pdf2zh_install(local_data_dir / "pdf2zh-sidecar", env);
  (void)managed_rwkv::sweep_interrupted_rwkv_install(local_data_dir / "managed-rwkv", env);
  const fs::path jobs_dir = data_dir / "jobs";
  std::error_code ec;
  if (!fs::is_directory(jobs_dir, ec)) return;
  (void)jobs::remove_staging_leftovers(jobs_dir, store);
  (void)jobs::sweep_crash_leftovers(jobs_dir, store);
  (void)jobs::sweep_export_leftovers(jobs_dir);
  (void)pdf_pages::sweep_pdf_job_scratch(jobs_dir, env);
}

}  // namespace velmora::app
