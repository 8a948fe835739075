/*
 * Records which engine pack was installed, swaps that record into place so it can still be undone,
 * and later holds the pack to it. Writing fills the record from the profile, the origin, the
 * capabilities and the extraction counts, tallies the folder, and returns a guard that owns the
 * undo. The caller must keep that guard until the installation has succeeded and then finish it,
 * or its destructor rolls the record back. The two checks share one reader but ask different
 * things: one compares the record with the files on disk, the other compares it with the profile
 * and reads no pack file.
 */
#include "managed_pdf2zh/install_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands/process_log.h"
#include "managed_pdf2zh/install_registry.h"
#include "platform/clock.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

std::string suffix_now() {
  // A name no other writer uses, not a time: the monotonic clock cannot be fixed by a test.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The process id separates programs and the clock reading separates calls within one; a negative
  // reading becomes 0, so the suffix stays two numbers joined by one dash.
  return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

// Uppercase digits fail too, so a digest has to be recorded in lowercase to pass the later
// validation.
bool is_lower_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

ManifestSwapGuard::ManifestSwapGuard(ManifestSwapGuard&& other) noexcept
    : record_(std::move(other.record_)),
      previous_(std::move(other.previous_)),
      committed_(other.committed_),
      active_(other.active_) {
  // A moved-from optional still holds a value, so previous_ cannot show that ownership has gone.
  // Without this flag the emptied guard would attempt a rollback of its own when destroyed.
  other.active_ = false;
}

ManifestSwapGuard::~ManifestSwapGuard() {
  if (!active_ || committed_) return;
  std::error_code ec;
  // With no earlier record there is nothing to put back, so undoing means leaving no record at
  // all.
  if (!previous_) {
    fs::remove(record_, ec);
    return;
  }
  // One rename over the new record: a record is there at every moment of the rollback.
  ec = files::rename_path(*previous_, record_);
  // A destructor cannot return the error, so the log line names the kept file from which the
  // record can still be recovered by hand.
  if (ec) {
    commands::log_line("[pdf2zh-install] failed to restore previous manifest from " + previous_->string() + ": " +
                       ec.message());
  }
}

void finish_pdf2zh_record_swap(ManifestSwapGuard& guard) {
  // Set before the deletion, so a failure there leaves a stray old file but can no longer trigger
  // the rollback.
  guard.committed_ = true;
  if (!guard.previous_) return;
  std::error_code ec;
  fs::remove(*guard.previous_, ec);
  if (ec) {
    commands::log_line("[pdf2zh-install] installed manifest is ready but old manifest cleanup failed: " + ec.message());
  }
}

std::string serialize_pdf2zh_install_record(const Pdf2zhPackManifestRecord& record) {
  return json::write_text(record, json::Style::Pretty);
}

namespace {

// Puts `text` in place of the record at `target`, the previous one kept for a rollback.
std::expected<ManifestSwapGuard, std::string> swap_in_record(const fs::path& target, const std::string& text,
                                                             const platform::Environment& env) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  // The previous record stays where it is and gains a second name for the rollback (a copy
  // where the file system has no hard links); the new record then replaces it in one rename,
  // so a record is there at every moment, whenever the program is killed.
  const fs::path kept = parent / (".installed.json.previous-" + suffix_now());
  std::optional<fs::path> previous;
  // The status is that of the name itself, not of what a link points to, so a dangling symbolic
  // link also counts as an existing record.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    // link() refuses a name that already exists, so any leftover under it has to go first.
    fs::remove(kept, ec);
    if (::link(target.c_str(), kept.c_str()) != 0) {
      if (auto copied = env.replace_file_with_copy(kept, target); !copied) {
        return std::unexpected("无法保留当前 PDF 组件安装记录用于回滚: " + copied.error().cause);
      }
    }
    previous = kept;
  }
  auto written = env.replace_file(target, text);
  if (!written) {
    std::error_code ignored;
    // No guard exists yet on this path, so the extra name must be dropped here or it would stay in
    // the folder.
    if (previous) fs::remove(*previous, ignored);
    if (written.error().step == files::ReplaceStep::Commit) {
      return std::unexpected("无法激活 PDF 组件安装记录: " + written.error().cause);
    }
    return std::unexpected("无法写入 PDF 组件安装记录临时文件: " + written.error().cause);
  }
  return ManifestSwapGuard(target, previous);
}

}  // namespace

std::expected<ManifestSwapGuard, std::string> write_pdf2zh_install_record(const Pdf2zhAppPaths& paths,
                                                                          const Pdf2zhPackProfile& profile,
                                                                          PackOrigin origin,
                                                                          const Pdf2zhEngineCapabilities& capabilities,
                                                                          const ArchiveExtractionStats& stats,
                                                                          const platform::Environment& env) {
  // The schema version keeps its default of 2, which makes validation demand the unpacked size and
  // the file count from this record.
  Pdf2zhPackManifestRecord record;
  record.profile_id = std::string(profile.id);
  record.pack_filename = std::string(profile.pack_filename);
  record.sha256 = std::move(origin.sha256);
  record.size_bytes = origin.size_bytes;
  record.unpacked_size_bytes = stats.unpacked_size_bytes;
  record.file_count = stats.file_count;
  record.symlink_count = stats.symlink_count;
  record.max_single_file_bytes = stats.largest_file_bytes;
  record.source_url = redact_url_credentials(origin.source_url);
  record.installed_at = env.unix_ms_text();
  record.custom_pack = origin.custom_pack;
  record.engine_capability_schema_version = capabilities.schema_version;
  record.engine_contract_version = capabilities.engine_contract_version;
  record.engine_revision = capabilities.engine_revision;
  record.capabilities = capabilities.capabilities;

  const fs::path target = paths.manifest_path;
  const fs::path parent = target.parent_path();
  // A bare file name such as "manifest.json" has an empty parent, which gives no folder to create
  // or to tally.
  if (parent.empty()) return std::unexpected(std::string("PDF 组件安装记录缺少父目录。"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("无法创建 PDF 组件安装记录目录: " + ec.message());
  // What a later start holds the pack's files to.
  auto tally = pack_file_tally(parent);
  if (!tally) return std::unexpected("无法统计 PDF 组件文件: " + tally.error());
  // These counts come from the record's parent folder, while check_pdf2zh_pack_files counts
  // pack_dir; the two are comparable only as long as the record lies directly in pack_dir.
  record.installed_file_count = tally->files;
  record.installed_size_bytes = tally->bytes;
  return swap_in_record(target, serialize_pdf2zh_install_record(record), env);
}

std::expected<Pdf2zhPackManifest, std::string> read_pdf2zh_install_record(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // Opening a directory as a stream can succeed on POSIX systems, so that case is tested
  // separately and reported like a missing record.
  if (!in || fs::is_directory(path, ec)) return std::unexpected(std::string("组件缺少安装记录"));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("组件缺少安装记录"));
  const std::string text = s.str();
  if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string("组件安装记录无法解析"));
  auto manifest = json::read_text<Pdf2zhPackManifest>(text);
  if (!manifest) return std::unexpected(std::string("组件安装记录无法解析"));
  return manifest;
}

// The callback names what to leave out. Caches match at any depth, but the record's names only at
// the top: "manifest.json" is skipped while "models/manifest.json" is counted. The prefix match
// also covers longer names such as "manifest.json.tmp", so a record being replaced does not change
// the tally.
std::expected<install_io::FolderTally, std::string> pack_file_tally(const fs::path& pack_dir) {
  return install_io::tally_folder(pack_dir, [](const fs::path& relative) {
    const std::string name = relative.filename().string();
    if (name == "__pycache__" || name.ends_with(".pyc")) return true;
    const bool top = !relative.has_parent_path() || relative.parent_path().empty();
    return top && (name.starts_with("manifest.json") || name.starts_with(".installed.json."));
  });
}

std::expected<void, std::string> check_pdf2zh_pack_files(const Pdf2zhAppPaths& paths,
                                                         const Pdf2zhPackProfile& profile) {
  VELMORA_TRY_ASSIGN(const Pdf2zhPackManifest m, read_pdf2zh_install_record(paths.manifest_path));
  // Both counts are needed; a record with only one of them is treated like an older one.
  if (m.installed_file_count && m.installed_size_bytes) {
    auto found = pack_file_tally(paths.pack_dir);
    if (!found) return std::unexpected("无法读取组件文件（" + found.error() + "）");
    const install_io::FolderTally recorded{*m.installed_file_count, *m.installed_size_bytes};
    // Only a loss counts: with 1200 files recorded, finding 1201 passes if the bytes have not
    // shrunk, while 1199 is refused.
    if (auto shortfall = install_io::tally_shortfall(recorded, *found)) {
      return std::unexpected("组件文件与安装记录不符" + *shortfall);
    }
    return {};
  }
  // An older record counts nothing of the folder: the files every engine start needs must at
  // least not be empty, as a power cut leaves files it never flushed.
  const fs::path fonts = pack_babeldoc_assets_dir(paths) / "fonts";
  const fs::path needed[] = {paths.pack_dir / std::string(profile.entry),
                             pack_python_path(paths, profile),
                             paths.pack_dir / "models" / std::string(kLayoutModelName),
                             fonts / "SourceHanSansCN-Regular.ttf",
                             fonts / "SourceHanSansCN-Bold.ttf",
                             fonts / "GoNotoKurrent-Regular.ttf"};
  for (const fs::path& file : needed) {
    std::error_code ec;
    // Refuses only a regular file that is present with 0 bytes. A missing file, a symbolic link or
    // a size that cannot be read passes this test.
    if (fs::is_regular_file(fs::symlink_status(file, ec)) && fs::file_size(file, ec) == 0 && !ec) {
      return std::unexpected("组件文件 " + file.lexically_relative(paths.pack_dir).generic_string() + " 是空文件");
    }
  }
  return {};
}

std::expected<void, std::string> validate_pdf2zh_install_record(const Pdf2zhAppPaths& paths,
                                                                const Pdf2zhPackProfile& profile,
                                                                const platform::Environment& env) {
  VELMORA_TRY_ASSIGN(const Pdf2zhPackManifest m, read_pdf2zh_install_record(paths.manifest_path));
  if (m.profile_id != profile.id || m.pack_filename != profile.pack_filename) {
    return std::unexpected(std::string("组件平台或文件身份与当前 profile 不匹配"));
  }
  // Either sign is enough: with a custom address configured now, even a record not marked custom
  // skips the comparisons with the profile's figures.
  const bool custom = m.custom_pack || custom_pack_url_configured(env);
  if (custom) {
    // The profile's digest does not describe a custom pack, so only the presence and form of the
    // recorded one can be tested.
    if (!m.sha256 || !is_lower_hex_digest(*m.sha256)) {
      return std::unexpected(std::string("自定义组件安装记录缺少有效 SHA-256"));
    }
  } else {
    // A figure the profile leaves open is not compared; one it does state must be in the record
    // and equal.
    if (profile.sha256 && (!m.sha256 || *m.sha256 != *profile.sha256)) {
      return std::unexpected(std::string("组件 SHA-256 与当前 profile 不匹配"));
    }
    if (profile.size_bytes && (!m.size_bytes || *m.size_bytes != *profile.size_bytes)) {
      return std::unexpected(std::string("组件大小与当前 profile 不匹配"));
    }
  }
  // Records of version 0 or 1, including those without the key, which read as 0, may lack these
  // counts. From version 2 they must be present even for a custom pack, though only other packs
  // have them compared with the profile.
  if (m.schema_version > 1) {
    if (!m.unpacked_size_bytes) return std::unexpected(std::string("组件安装记录缺少解压体积"));
    if (!m.file_count) return std::unexpected(std::string("组件安装记录缺少文件数"));
    if (!custom) {
      if (profile.unpacked_size_bytes && *m.unpacked_size_bytes != *profile.unpacked_size_bytes) {
        return std::unexpected(std::string("组件解压体积与当前 profile 不匹配"));
      }
      if (profile.file_count && *m.file_count != *profile.file_count) {
        return std::unexpected(std::string("组件文件数与当前 profile 不匹配"));
      }
    }
  }
  return check_record_engine_capabilities(m.engine_capability_schema_version, m.engine_contract_version,
                                          m.engine_revision, m.capabilities);
}

}  // namespace velmora::managed_pdf2zh
