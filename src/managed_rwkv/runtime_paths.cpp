/*
 * Turns a profile and a base folder into a set of paths, then tests, creates or deletes what those
 * paths name. The completeness checks, the folder creation and the repair clean-up work on the
 * struct that managed_rwkv_paths fills, so they agree on where things lie. Its optional paths are
 * set only when the profile has such a part, and an unset one tells the clean-up to skip it. The
 * start-up migration instead takes its paths from a fixed table. Deletions look at a link's own
 * status first, so that a linked folder is not emptied through its link.
 */
#include "managed_rwkv/runtime_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>
#include <cstdio>
#include <limits>
#include <string_view>
#include <system_error>

#include "commands/app_handle.h"
#include "commands/process_log.h"
#include "managed_rwkv/runtime_pack_checks.h"
#include "platform/install_io.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

// path is relative to the local data folder; label is the text that names the artifact in the log.
struct LegacyArtifact {
  std::string_view path;
  std::string_view label;
};

// A new row must also raise the array's size. Whatever a row names is deleted when the migration
// runs, so no profile in use may keep its files there.
constexpr std::array<LegacyArtifact, 1> kLegacyRwkvArtifacts{{
    {"managed-rwkv/models/rwkv-translate-1.5b-nf4", "WebRWKV 1.5B 模型（已被 MLX 0.4B 取代，beta.8 起不再使用）"},
}};

// Compares with max - b because a + b itself would wrap round to a small number. With a = max - 1
// and b = 5, a is above max - 5, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Divides by 1048576 and keeps one decimal place: 1572864 bytes give "1.5".
std::string mib_text(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

}  // namespace

std::uint64_t folder_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::error_code sec;
    // The entry's own status decides, so a link to a folder is not entered and a circle of links
    // cannot keep the recursion going.
    auto status = entry.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(status)) {
      total = saturating_add(total, folder_size(entry.path()));
    } else if (fs::is_regular_file(status)) {
      auto size = entry.file_size(sec);
      if (!sec) total = saturating_add(total, size);
    }
  }
  return total;
}

ManagedRwkvPaths managed_rwkv_paths(const fs::path& base, const ManagedRwkvRuntimeProfile& profile) {
  ManagedRwkvPaths p;
  p.root_dir = base / "managed-rwkv";
  p.models_dir = p.root_dir / "models";
  p.runtimes_dir = p.root_dir / "runtimes";
  p.downloads_dir = p.root_dir / "downloads";
  p.model_dir = p.models_dir / std::string(profile.model_id);
  p.model_file = p.model_dir / std::string(profile.model_filename);
  p.model_manifest = p.model_dir / "manifest.json";
  p.runtime_state_dir = p.root_dir / "runtime-state";
  p.logs_dir = p.root_dir / "logs";
  p.runtime_log = p.logs_dir / "runtime.log";
  // The sidecar, the library folder and the record lie inside the pack's folder, so none of them
  // is set without a pack id.
  if (profile.runtime_pack_id) {
    p.runtime_dir = p.runtimes_dir / std::string(*profile.runtime_pack_id);
    p.sidecar = *p.runtime_dir / std::string(profile.sidecar_binary);
    if (profile.runtime_lib_dir) p.lib_dir = *p.runtime_dir / std::string(*profile.runtime_lib_dir);
    p.runtime_manifest = *p.runtime_dir / "manifest.json";
  }
  if (profile.runtime_archive_filename)
    p.runtime_archive = p.downloads_dir / std::string(*profile.runtime_archive_filename);
  if (profile.model_is_zip) {
    // The extraction folder takes the archive's name without its ending: model.zip gives
    // model_dir/model. The ending is matched in lower case only.
    std::string_view name = profile.model_filename;
    if (name.size() >= 4 && name.ends_with(".zip")) name.remove_suffix(4);
    p.model_extracted_dir = p.model_dir / std::string(name);
  }
  return p;
}

std::expected<ManagedRwkvPaths, std::string> resolve_managed_rwkv_paths(const commands::AppHandle& app,
                                                                        const ManagedRwkvRuntimeProfile& profile) {
  auto base = app.app_local_data_dir();
  if (!base) return std::unexpected("无法解析 Velmora 应用本地数据目录: " + base.error());
  return managed_rwkv_paths(*base, profile);
}

// The single status tests come first and the count of the whole folder last. A record that cannot
// be parsed, or that counted more than the folder now holds, makes the pack incomplete; a missing
// record does not.
bool runtime_pack_complete(const ManagedRwkvPaths& paths, const ManagedRwkvRuntimeProfile& profile) {
  std::error_code ec;
  if (paths.sidecar && !fs::is_regular_file(fs::symlink_status(*paths.sidecar, ec))) return false;
  if (profile.kind != ManagedRwkvRuntimeKind::LlamaCpp) {
    if (!paths.runtime_dir) return false;
    if (!fs::is_regular_file(fs::symlink_status(*paths.runtime_dir / std::string(profile.tokenizer_file), ec)))
      return false;
  }
  if (paths.lib_dir && !fs::is_directory(fs::symlink_status(*paths.lib_dir, ec))) return false;
  // Files that are not those the record counted would start nothing: the pack is installed again.
  return check_runtime_pack_files(paths).has_value();
}

bool model_present(const ManagedRwkvPaths& paths, const ManagedRwkvRuntimeProfile& profile) {
  std::error_code ec;
  if (profile.model_is_zip) return paths.model_extracted_dir && fs::is_directory(*paths.model_extracted_dir, ec);
  // The status and the launch take a link for no model file; the install must agree.
  return fs::is_regular_file(fs::symlink_status(paths.model_file, ec));
}

std::uint64_t run_legacy_rwkv_migrations(const std::expected<fs::path, std::string>& local_dir,
                                         const platform::Environment& env) {
  if (!local_dir) {
    commands::log_line("[rwkv-migrate] could not resolve app_local_data_dir; skipping migrations");
    return 0;
  }
  std::uint64_t total = 0;
  for (const LegacyArtifact& row : kLegacyRwkvArtifacts) {
    fs::path full = *local_dir / std::string(row.path);
    std::error_code ec;
    (void)fs::status(full, ec);
    // A path that does not exist sets ec as well, so an artifact removed by an earlier start is
    // passed over without a log line.
    if (ec) continue;
    auto fail = [&](const std::error_code& e) {
      commands::log_line("[rwkv-migrate] failed to clean " + full.string() + " (" + std::string(row.label) +
                         "): " + e.message());
    };
    // Asked again without following links, to choose the way of removal. A link to a folder takes
    // the second branch, so the folder it points to is neither measured nor emptied.
    auto own = fs::symlink_status(full, ec);
    if (ec) {
      fail(ec);
      continue;
    }
    std::uint64_t size = 0;
    if (fs::is_directory(own)) {
      // Measured before the removal, as nothing is left to measure afterwards.
      size = folder_size(full);
      ec = env.remove_all(full);
    } else {
      // A file or a link: its own size; a link is removed as a link.
      struct stat st {};
      // If lstat fails, the size stays 0 and the removal is still tried; only the reported figure
      // is affected.
      if (::lstat(full.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
      fs::remove(full, ec);
    }
    if (ec) {
      fail(ec);
      continue;
    }
    commands::log_line("[rwkv-migrate] removed " + full.string() + " (" + std::string(row.label) + ") — " +
                       mib_text(size) + " MB reclaimed");
    // Reached only after a successful removal, so a row that failed adds nothing to the total.
    total = saturating_add(total, size);
  }
  if (total > 0) commands::log_line("[rwkv-migrate] reclaimed " + mib_text(total) + " MB total from legacy artifacts");
  return total;
}

// An error in resolving the folder is passed on as it is; the other overload logs it and returns
// 0.
std::uint64_t run_legacy_rwkv_migrations(const commands::AppHandle& app) {
  return run_legacy_rwkv_migrations(app.app_local_data_dir(), app.environment());
}

std::expected<void, std::string> ensure_managed_rwkv_dir(const ManagedRwkvPaths& paths) {
  // Folders that already exist are no error, so this can be called before every installation.
  // runtime_dir is not among them: only its parent is made here, and the pack step moves the
  // finished folder into place.
  for (const fs::path* dir :
       {&paths.model_dir, &paths.runtimes_dir, &paths.downloads_dir, &paths.runtime_state_dir, &paths.logs_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("无法创建 " + dir->string() + ": " + ec.message());
  }
  return {};
}

std::expected<void, std::string> clean_managed_rwkv_install_files(const ManagedRwkvPaths& paths,
                                                                  const platform::Environment& env) {
  for (const fs::path& file : {paths.model_file, path_with_suffix(paths.model_file, ".part"),
                               path_with_suffix(paths.model_file, ".part.broken"), paths.model_manifest}) {
    std::error_code ec;
    // The link's own status is used, so a link whose target is gone is still found and removed.
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) continue;
    // remove returns false without an error when the file has vanished since the test above; that
    // counts as deleted.
    if (!fs::remove(file, ec) && ec) return std::unexpected("删除 " + file.string() + " 失败: " + ec.message());
  }
  std::error_code ec;
  // Only a real folder is removed with its contents; a link of that name stays where it is.
  if (paths.model_extracted_dir && fs::is_directory(fs::symlink_status(*paths.model_extracted_dir, ec))) {
    ec = env.remove_all(*paths.model_extracted_dir);
    if (ec) return std::unexpected("删除解压目录 " + paths.model_extracted_dir->string() + " 失败: " + ec.message());
  }
  if (paths.runtime_dir && fs::is_directory(fs::symlink_status(*paths.runtime_dir, ec))) {
    ec = env.remove_all(*paths.runtime_dir);
    if (ec) return std::unexpected("删除 Windows runtime 失败: " + ec.message());
  }
  if (paths.runtime_archive && fs::is_regular_file(fs::symlink_status(*paths.runtime_archive, ec))) {
    fs::remove(*paths.runtime_archive, ec);
    if (ec) return std::unexpected("删除 Windows runtime ZIP 失败: " + ec.message());
  }
  return {};
}

std::expected<std::uint64_t, std::string> sha256_file(const fs::path& path, sha256::Hasher& hasher,
                                                      const std::atomic<bool>* cancel) {
  auto read = install_io::hash_file(path, hasher, cancel);
  // A cancelled read is not an error here, so the caller has to look at its flag before using the
  // digest.
  if (!read) return std::unexpected(std::error_code(read.error().error, std::generic_category()).message());
  return read->bytes;
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0xaf gives 'a' for 10, then 'f' for 15.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Joining with / would name a child of the path; appending to the text names a sibling, so
// model.bin with ".part" becomes model.bin.part.
fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.string() + std::string(suffix));
}

std::string format_utc_timestamp(const platform::Environment& env) { return env.now_utc_iso8601(); }

}  // namespace velmora::managed_rwkv
