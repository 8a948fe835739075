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

std::expected<void, std::string> hold_data_folder_lock(const fs::path& data_dir) {
  static std::mutex mutex;
  static int held_fd = -1;
  std::lock_guard lock(mutex);
  if (held_fd >= 0) return {};
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path path = data_dir / kDataFolderLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("无法打开数据文件夹锁 " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return std::unexpected("另一个 Velmora 程序正在使用数据文件夹 " + data_dir.string() + "，请先关闭它。");
    }
    return std::unexpected("无法锁定数据文件夹 " + path.string() + ": " + std::strerror(e));
  }
  held_fd = fd;  // kept open, so locked, until the process ends
  return {};
}

void clean_up_interrupted_work(const fs::path& data_dir, const fs::path& local_data_dir,
                               const platform::Environment& env) {
  // Each sweep is best effort: what one cannot remove now it finds again at the next start.
  (void)remove_reset_leftovers(data_dir, env);
  if (local_data_dir != data_dir) (void)remove_reset_leftovers(local_data_dir, env);
  (void)pdf_runs::sweep_dead_engine_scratch(local_data_dir, env);
  (void)managed_pdf2zh::sweep_interrupted_pdf2zh_install(local_data_dir / "pdf2zh-sidecar", env);
  (void)managed_rwkv::sweep_interrupted_rwkv_install(local_data_dir / "managed-rwkv", env);
  const fs::path jobs_dir = data_dir / "jobs";
  std::error_code ec;
  if (!fs::is_directory(jobs_dir, ec)) return;
  (void)jobs::remove_staging_leftovers(jobs_dir, env);
  (void)jobs::sweep_crash_leftovers(jobs_dir, env);
  (void)jobs::sweep_export_leftovers(jobs_dir);
  (void)pdf_pages::sweep_pdf_job_scratch(jobs_dir, env);
}

}  // namespace velmora::app
