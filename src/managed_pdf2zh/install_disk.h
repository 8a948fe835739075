// install_disk.h: the file-system steps around replacing the engine pack: the free-space
// preflight, the activation that keeps the current pack aside and moves the new one in, the
// guard that puts the previous pack back unless the installation commits, the retried deletion
// of the kept pack, and the removal of Python bytecode caches. All run on the one installation's
// task; no lock is taken here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "managed_pdf2zh/install_extract.h"
#include "managed_pdf2zh/pack_paths.h"
#include "platform/environment.h"

namespace velmora::managed_pdf2zh {

inline constexpr std::uint64_t kDiskSpaceMargin = 268435456;

// archive size + expected unpacked size + 256 MiB must be free on the volume of rootDir (as
// `env` measures it); the existing pack's size is only reported, never subtracted.
std::expected<void, std::string> check_pdf2zh_disk_space(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile,
                                                         std::uint64_t archive_size,
                                                         const ArchiveExtractionLimits& limits, bool custom_pack,
                                                         const platform::Environment& env);

// Until committed, dropping it removes the new pack and renames the kept previous one back.
class PackSwapGuard {
 public:
  PackSwapGuard(std::filesystem::path pack_dir, std::optional<std::filesystem::path> previous,
                const platform::Environment& env)
      : pack_dir_(std::move(pack_dir)), previous_(std::move(previous)), env_(&env) {}
  PackSwapGuard(PackSwapGuard&& other) noexcept;
  PackSwapGuard& operator=(PackSwapGuard&&) = delete;
  PackSwapGuard(const PackSwapGuard&) = delete;
  ~PackSwapGuard();

  void commit() { committed_ = true; }
  const std::optional<std::filesystem::path>& previous() const { return previous_; }

 private:
  std::filesystem::path pack_dir_;
  std::optional<std::filesystem::path> previous_;
  const platform::Environment* env_;  // removes the new pack
  bool committed_ = false;
  bool active_ = true;
};

// Keeps an existing pack folder as ".<name>.previous-<pid>-<ms>" beside it (`env`'s clock), then
// renames the extracted pack root into its place (putting the previous one back when that fails).
std::expected<PackSwapGuard, std::string> activate_pdf2zh_pack(const std::filesystem::path& pack_root,
                                                               const std::filesystem::path& pack_dir,
                                                               const platform::Environment& env);

// Deletes a folder; while refused with a permission error and still there, up to 20 more tries
// 250 ms apart (env's Wait::pack_delete_retry).
std::expected<void, std::string> remove_pack_dir_with_retry(const std::filesystem::path& dir,
                                                            const platform::Environment& env);

// Gives every entry below `path` (links not followed) its owner write bit back, so that a
// deletion is not refused for read-only folders. Never fails.
void clear_readonly_recursive(const std::filesystem::path& path);

// Removes every "__pycache__" folder and ".pyc" file below `dir`, links not followed; the
// cancel flag is read before the walk and before each entry.
std::expected<void, std::string> remove_python_bytecode_caches(const std::filesystem::path& dir,
                                                               const std::atomic<bool>& cancel,
                                                               const platform::Environment& env);

// What a killed installation leaves below `root_dir` (LOCAL/pdf2zh-sidecar), swept at start
// under the data folder's lock, when no installation runs: the extraction staging folder, the
// record's temporary siblings and previous names, and a kept previous pack of a dead process. That pack comes back
// as the guard would have put it, unless the pack in place has its installed record (the
// installation had committed); then the kept one is removed. Returns the entries dealt with.
int sweep_interrupted_pdf2zh_install(const std::filesystem::path& root_dir, const platform::Environment& env);

}  // namespace velmora::managed_pdf2zh
