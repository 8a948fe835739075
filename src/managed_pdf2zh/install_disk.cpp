/*
 * Does the disk work of installing the engine pack: the space check, the swap of the new pack into
 * place, deletion, removal of Python bytecode and the sweep after an interrupted run. The swap
 * renames the old pack to a hidden sibling name that carries the process id, and returns a guard
 * that undoes the swap unless it is committed. If the process dies before either happens, the
 * sweep finds the sibling by that name and decides between old and new pack. Deletions of whole
 * packs first make the tree writable, since entries of a read-only folder cannot be removed.
 */
#include "managed_pdf2zh/install_disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "commands/process_log.h"
#include "managed_pdf2zh/install_record.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker_start.h"
#include "platform/replace_file.h"
#include "platform/process.h"
#include "platform/try.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

// With the 20 waits of remove_pack_dir_with_retry this comes to 5 seconds at most, unless the
// environment supplies another wait.
constexpr std::chrono::milliseconds kRetryWait{250};

// Depth first, links neither followed nor counted.
std::expected<std::uint64_t, std::string> existing_pack_size(const fs::path& pack_dir) {
  // A pack folder that is missing, or whose own status cannot be read, counts as 0 bytes. Errors
  // deeper in the tree are returned.
  std::error_code ec;
  if (fs::symlink_status(pack_dir, ec).type() == fs::file_type::not_found || ec) return 0;
  std::uint64_t total = 0;
  std::vector<fs::path> folders{pack_dir};
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("无法检查现有 PDF 组件目录: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected("无法读取现有 PDF 组件目录项: " + ec.message());
      const fs::file_status st = it->symlink_status(ec);
      if (ec) return std::unexpected("无法读取现有 PDF 组件文件信息: " + ec.message());
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        folders.push_back(it->path());
        continue;
      }
      const std::uint64_t size = it->file_size(ec);
      if (ec) return std::unexpected("无法读取现有 PDF 组件文件信息: " + ec.message());
      // Tests against the room that is left before adding, because the unsigned sum would wrap
      // silently.
      if (total > UINT64_MAX - size) return std::unexpected(std::string("现有 PDF 组件体积计算溢出。"));
      total += size;
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops.
    // Without this test after it, a partly read folder would pass as fully counted.
    if (ec) return std::unexpected("无法读取现有 PDF 组件目录项: " + ec.message());
  }
  return total;
}

// Only logs a failure, because it runs from the guard's destructor, which has no way to return
// one. The old pack then stays under its hidden name.
void restore_previous(const fs::path& pack_dir, const fs::path& previous) {
  std::error_code ec;
  ec = files::rename_path(previous, pack_dir);
  if (ec) {
    commands::log_line("[pdf2zh-install] failed to restore previous pack from " + previous.string() + ": " +
                       ec.message());
  }
}

}  // namespace

std::expected<void, std::string> check_pdf2zh_disk_space(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile,
                                                         std::uint64_t archive_size,
                                                         const ArchiveExtractionLimits& limits, bool custom_pack,
                                                         const platform::Environment& env) {
  // A custom archive is not the one the profile describes, so its unpacked size is taken as the
  // extraction limit. The same limit stands in when the profile states no size.
  const std::uint64_t unpacked =
      custom_pack ? limits.max_unpacked_bytes : profile.unpacked_size_bytes.value_or(limits.max_unpacked_bytes);
  // The existing size is only reported in the message. It is not credited as free space, because
  // the old pack stays on disk until the new one is in place.
  VELMORA_TRY_ASSIGN(const std::uint64_t existing, existing_pack_size(paths.pack_dir));
  // The first comparison keeps archive_size + unpacked from wrapping, so the second can use that
  // sum; the order matters.
  if (archive_size > UINT64_MAX - unpacked || archive_size + unpacked > UINT64_MAX - kDiskSpaceMargin) {
    return std::unexpected(std::string("PDF 版面处理组件磁盘空间计算溢出。"));
  }
  const std::uint64_t required = archive_size + unpacked + kDiskSpaceMargin;
  auto free = env.free_space(paths.root_dir);
  if (!free) return std::unexpected("无法检查 PDF 组件目录可用磁盘空间: " + free.error());
  if (*free >= required) return {};
  return std::unexpected("PDF 版面处理组件安装空间不足：需要至少 " + std::to_string(required) +
                         " bytes 可用空间，当前为 " + std::to_string(*free) + " bytes（现有 pack " +
                         std::to_string(existing) + " bytes 会保留到新 pack 完整安装）。");
}

PackSwapGuard::PackSwapGuard(PackSwapGuard&& other) noexcept
    : pack_dir_(std::move(other.pack_dir_)),
      previous_(std::move(other.previous_)),
      env_(other.env_),
      committed_(other.committed_),
      active_(other.active_) {
  // Exactly one guard may own the rollback. Without this, destroying the moved-from object would
  // delete the pack that was just activated.
  other.active_ = false;
}

PackSwapGuard::~PackSwapGuard() {
  // A moved-from guard and a committed one leave the disk alone.
  if (!active_ || committed_) return;
  clear_readonly_recursive(pack_dir_);
  (void)env_->remove_all(pack_dir_);
  // Comes after the deletion, since the old pack needs its former name to be free. On a first
  // installation there is no previous pack, and the folder is just removed.
  if (previous_) restore_previous(pack_dir_, *previous_);
}

// Puts pack_root in the place of pack_dir by renames. On an error after the old pack was moved
// away, it is moved back before returning; on success the returned guard must be kept until the
// installation is settled, because its destruction rolls the swap back.
std::expected<PackSwapGuard, std::string> activate_pdf2zh_pack(const fs::path& pack_root, const fs::path& pack_dir,
                                                               const platform::Environment& env) {
  const fs::path parent = pack_dir.parent_path();
  if (parent.empty()) return std::unexpected(std::string("PDF 组件目录缺少父目录。"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("无法创建组件目录: " + ec.message());
  std::optional<fs::path> previous;
  if (fs::exists(pack_dir, ec)) {
    std::string name = pack_dir.filename().string();
    if (name.empty()) name = "pack";
    // The kept folder is a sibling in the same parent, so moving it there and back is a plain
    // rename. kept_pack_of_dead_process parses this name, so both must change together.
    fs::path kept =
        parent / ("." + name + ".previous-" + std::to_string(::getpid()) + "-" + std::to_string(env.unix_ms_now()));
    ec = files::rename_path(pack_dir, kept);
    if (ec) return std::unexpected("无法保留当前 PDF 组件用于回滚: " + ec.message());
    previous = std::move(kept);
  }
  ec = files::rename_path(pack_root, pack_dir);
  if (ec) {
    if (previous) {
      // The result of moving the old pack back goes to a separate variable, so that the message
      // below still gives the reason the activation failed.
      std::error_code ignored;
      ignored = files::rename_path(*previous, pack_dir);
    }
    return std::unexpected("无法激活新 PDF 版面处理组件: " + ec.message());
  }
  return PackSwapGuard(pack_dir, std::move(previous), env);
}

std::expected<void, std::string> remove_pack_dir_with_retry(const fs::path& dir, const platform::Environment& env) {
  const std::chrono::milliseconds wait = env.wait(platform::Wait::pack_delete_retry, kRetryWait);
  clear_readonly_recursive(dir);
  // Attempts run from 0 to 20, which makes 21 tries with a wait after each of the first 20. Only a
  // denied permission is retried; a folder that is gone counts as success, and other errors return
  // at once.
  for (int attempt = 0; attempt <= 20; ++attempt) {
    const std::error_code ec = env.remove_all(dir);
    if (!ec) return {};
    std::error_code probe;
    if (ec == std::errc::no_such_file_or_directory || !fs::exists(dir, probe)) return {};
    const bool denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    if (denied && attempt <= 19) {
      commands::log_line("[pdf2zh-install] pack directory still locked; retrying delete (" +
                         std::to_string(attempt + 1) + "/20)");
      // Write permission is set again before each retry, as entries may have been unreadable or
      // added since the last pass.
      clear_readonly_recursive(dir);
      std::this_thread::sleep_for(wait);
      continue;
    }
    return std::unexpected("无法清理旧 PDF 版面处理组件 " + dir.string() + ": " + ec.message());
  }
  return {};
}

// Works by best effort: entries that cannot be read or changed are skipped, and the deletion that
// follows reports what remains. A folder is made writable before its contents are visited.
void clear_readonly_recursive(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // chmod follows links, so without this return it would change a target that may lie outside the
  // tree.
  if (S_ISLNK(st.st_mode)) return;
  // Adds only the owner's write bit and keeps the others: 0555 becomes 0755.
  if ((st.st_mode & S_IWUSR) == 0) (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    clear_readonly_recursive(it->path());
  }
}

// Cancellation is tested on entering each folder and at each entry, so a large tree stops soon
// after the request. What was deleted by then stays deleted.
std::expected<void, std::string> remove_python_bytecode_caches(const fs::path& dir, const std::atomic<bool>& cancel,
                                                               const platform::Environment& env) {
  if (cancel.load()) return std::unexpected(std::string(kInstallCancelledMessage));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("无法扫描目录: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (cancel.load()) return std::unexpected(std::string(kInstallCancelledMessage));
    if (ec) return std::unexpected("无法读取目录项: " + ec.message());
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected("无法读取目录项: " + ec.message());
    const fs::path& p = it->path();
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (p.filename() == "__pycache__") {
        // The cache folder goes as a whole and is not descended into; the .pyc test further down
        // handles files lying outside such folders.
        ec = env.remove_all(p);
        if (ec) return std::unexpected("无法删除 Python bytecode 缓存 " + p.string() + ": " + ec.message());
        continue;
      }
      if (auto inner = remove_python_bytecode_caches(p, cancel, env); !inner) return inner;
      continue;
    }
    if (p.extension() == ".pyc") {
      fs::remove(p, ec);
      if (ec) return std::unexpected("无法删除 Python bytecode " + p.string() + ": " + ec.message());
    }
  }
  if (ec) return std::unexpected("无法读取目录项: " + ec.message());
  return {};
}

namespace {

// "<name>.previous-<pid>-<ms>" after the leading dot: the pack folder's name and the pid, when
// the pid is not this process's and has ended.
std::optional<std::string> kept_pack_of_dead_process(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  // Searches from the right, so a pack name that itself contains the marker is kept whole. For
  // ".demo.previous-4321-99" the marker is at 5, the tail is "4321-99", the pid is 4321 and the
  // result is "demo". A marker at 0 or 1 would leave an empty name.
  const std::size_t marker = name.rfind(".previous-");
  if (marker == std::string_view::npos || marker <= 1) return std::nullopt;
  const std::string_view tail = name.substr(marker + 10);
  const std::size_t dash = tail.find('-');
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // At most 9 digits are allowed for the pid, so the conversion below can neither throw nor exceed
  // a 32-bit pid_t.
  if (dash == std::string_view::npos || dash > 9 || !digits(tail.substr(0, dash)) || !digits(tail.substr(dash + 1))) {
    return std::nullopt;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(tail.substr(0, dash))));
  if (process::may_still_run(pid)) return std::nullopt;
  return std::string(name.substr(1, marker - 1));
}

}  // namespace

// Returns how many leftovers were dealt with. Failures are not reported, only left uncounted, so
// the rest of the sweep still runs.
int sweep_interrupted_pdf2zh_install(const fs::path& root_dir, const platform::Environment& env) {
  int swept = 0;
  std::error_code ec;
  // The staging folder's name carries no pid, so it is removed without asking for an owner. The
  // sweep must therefore run while no installation is using it.
  const fs::path staging = root_dir / "extract-staging";
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found && !ec) {
    clear_readonly_recursive(staging);
    if (!env.remove_all(staging)) ++swept;
  }
  const fs::path pack_parent = root_dir / "pack";
  // The names are collected first, because the loop below deletes and renames entries of this same
  // folder.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(pack_parent, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const fs::path& kept : entries) {
    std::error_code e;
    if (!fs::is_directory(fs::symlink_status(kept, e))) continue;
    const auto name = kept_pack_of_dead_process(kept.filename().string());
    if (!name) continue;
    const fs::path pack = pack_parent / *name;
    // A readable record in the new pack means its installation got that far, so the old pack is
    // surplus. Otherwise the new pack is incomplete or absent, and the old one takes its place
    // again.
    if (read_pdf2zh_install_record(pack / "manifest.json")) {
      clear_readonly_recursive(kept);
      e = env.remove_all(kept);
    } else {
      clear_readonly_recursive(pack);
      e = env.remove_all(pack);
      // The rename's result replaces the deletion's, so only a pack that is really back in place
      // is counted.
      e = files::rename_path(kept, pack);
    }
    if (!e) ++swept;
  }
  // The record's temporary siblings in each pack folder (".installed.json.tmp-<suffix>" of
  // earlier versions, "manifest.json.<pid>-<n>-<hex>.tmp" of the file replacement).
  for (const fs::path& pack : entries) {
    std::error_code e;
    // The list dates from before the moves above, so a kept folder that has since been deleted or
    // renamed fails this test and is skipped.
    if (!fs::is_directory(fs::symlink_status(pack, e))) continue;
    for (fs::directory_iterator it(pack, e), end; !e && it != end; it.increment(e)) {
      std::error_code r;
      const std::string name = it->path().filename().string();
      // A write killed before its swap was settled leaves the previous record's second name
      // beside the record, which is there at every moment of a write.
      const bool kept_previous = name.starts_with(".installed.json.previous-") &&
                                 fs::is_regular_file(fs::symlink_status(pack / "manifest.json", r));
      if ((name.starts_with(".installed.json.tmp-") || files::temporary_sibling_owner(name, "manifest.json") ||
           kept_previous) &&
          fs::is_regular_file(it->symlink_status(r)) && fs::remove(it->path(), r)) {
        ++swept;
      }
    }
  }
  // The carried worker script is replaced at each worker start: a kill inside that write leaves
  // its temporary sibling in the worker folder.
  const fs::path worker = root_dir / "worker";
  std::error_code we;
  for (fs::directory_iterator it(worker, we), end; !we && it != end; it.increment(we)) {
    std::error_code r;
    const auto owner = files::temporary_sibling_owner(it->path().filename().string(), kWorkerScriptName);
    // A sibling whose writer may still be running is left alone, since that process could be about
    // to rename it into place.
    if (!owner || process::may_still_run(static_cast<pid_t>(*owner))) continue;
    if (fs::is_regular_file(it->symlink_status(r)) && fs::remove(it->path(), r)) ++swept;
  }
  return swept;
}

}  // namespace velmora::managed_pdf2zh
