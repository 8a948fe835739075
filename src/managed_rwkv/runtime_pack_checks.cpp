/*
 * Decides whether an unpacked runtime folder can be used, and writes the manifest.json that lets a
 * later start decide it again. The layout check looks for the files and folders the profile needs;
 * the device listing then runs the sidecar which that check found. Writing the record counts the
 * folder's files and bytes, and the later file check counts them the same way and compares. Both
 * counts go through runtime_pack_tally, so a change to what it leaves out can make existing
 * records disagree with their folders. Failures come back as text.
 */
#include "managed_rwkv/runtime_pack_checks.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "managed_rwkv/download_sources.h"
#include "managed_rwkv/install_files.h"
#include "commands/process_log.h"
#include "platform/install_io.h"
#include "platform/json/record.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {
namespace fs = std::filesystem;
namespace {

// The full record as it is written. sha256 and size_bytes are the archive's expected values, while
// the two installed counts describe the unpacked folder. write_runtime_manifest fills the members
// by position, so a new or moved member must be matched there.
struct RuntimeManifest {
  std::uint32_t schema_version = 1;
  std::string profile_id;
  std::string archive_filename;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string source;
  std::string installed_at;
  // What the folder held when the record was written (runtime_pack_tally).
  std::uint64_t installed_file_count = 0;
  std::uint64_t installed_size_bytes = 0;
};

// The counts as a start reads them: a record from before them has none.
struct RecordedCounts {
  std::optional<std::uint64_t> installed_file_count;
  std::optional<std::uint64_t> installed_size_bytes;
};

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace
}  // namespace velmora::managed_rwkv

// The namespace is closed above because a specialisation of a velmora::json template must stand in
// a namespace that encloses it. It must also come before the json::write_text call that uses it.
template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::RuntimeManifest> {
  using T = velmora::managed_rwkv::RuntimeManifest;
  static constexpr std::string_view name = "ManagedRwkvRuntimeManifest";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("profileId", &T::profile_id),
      required("archiveFilename", &T::archive_filename), required("sha256", &T::sha256),
      required("sizeBytes", &T::size_bytes), required("source", &T::source), required("installedAt", &T::installed_at),
      required("installedFileCount", &T::installed_file_count),
      required("installedSizeBytes", &T::installed_size_bytes));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::RecordedCounts> {
  using T = velmora::managed_rwkv::RecordedCounts;
  static constexpr std::string_view name = "ManagedRwkvRuntimeManifest";
  // Neither count is required, so a record without them still parses and reaches the empty program
  // test of check_runtime_pack_files instead of being reported as unreadable.
  static constexpr auto fields = std::make_tuple(optional_defaulted("installedFileCount", &T::installed_file_count),
                                                 optional_defaulted("installedSizeBytes", &T::installed_size_bytes));
};

namespace velmora::managed_rwkv {

std::expected<void, std::string> check_runtime_pack_layout(const ManagedRwkvPaths& paths,
                                                           const ManagedRwkvRuntimeProfile& profile) {
  // An unset path and a missing file end alike. Passing here also means that a sidecar path
  // exists, which check_llama_cpp_runtime_layout relies on, so this check has to run first.
  if (!paths.sidecar || !regular_file(*paths.sidecar)) {
    return std::unexpected("RWKV 运行包结构不正确，缺少 " + std::string(profile.sidecar_binary) + "。");
  }
  // A LlamaCpp profile needs no separate tokenizer file, so the test is skipped for it.
  if (profile.kind != ManagedRwkvRuntimeKind::LlamaCpp &&
      (!paths.runtime_dir || !regular_file(*paths.runtime_dir / std::string(profile.tokenizer_file)))) {
    return std::unexpected("RWKV 运行包结构不正确，缺少 " + std::string(profile.tokenizer_file) + "。");
  }
  if (profile.platform_os == "windows" && profile.kind == ManagedRwkvRuntimeKind::LlamaCpp &&
      !regular_file(*paths.runtime_dir / "ggml-vulkan.dll")) {
    return std::unexpected(std::string("Windows llama.cpp Vulkan 运行包结构不正确，缺少 ggml-vulkan.dll。"));
  }
  if (paths.lib_dir) {
    std::error_code ec;
    if (!fs::is_directory(*paths.lib_dir, ec)) {
      return std::unexpected(std::string("RWKV 运行包结构不正确，缺少 lib 目录。"));
    }
  }
  return {};
}

std::expected<void, std::string> check_llama_cpp_runtime_layout(const ManagedRwkvPaths& paths,
                                                                const ManagedRwkvRuntimeProfile& profile,
                                                                const DownloadTimeouts& limits,
                                                                const platform::Environment& env) {
  if (profile.kind != ManagedRwkvRuntimeKind::LlamaCpp) return {};
  process::SpawnOptions options;
  options.program = *paths.sidecar;
  options.args = {"--list-devices"};
  const std::uint64_t limit_ms = limits.device_listing_ms;
  auto run = env.run_captured(options, std::chrono::milliseconds(limit_ms));
  if (!run) return std::unexpected("无法检测 Vulkan 设备: " + run.error());
  // The message shows the limit in whole seconds by integer division: 15000 ms reads as 15, and
  // 1500 ms as 1.
  if (run->timed_out) {
    return std::unexpected("无法检测 Vulkan 设备: --list-devices 未在 " + std::to_string(limit_ms / 1000) +
                           " 秒内结束，已终止");
  }
  // Both streams are searched, so it does not matter on which one the devices are listed. Lossy
  // decoding keeps undecodable bytes from failing the check.
  const std::string text = unicode::lossy_utf8(run->out) + "\n" + unicode::lossy_utf8(run->err);
  if (text.find("Vulkan") == std::string::npos) {
    return std::unexpected(std::string(
        "未检测到 llama.cpp Vulkan 设备。请更新显卡驱动，或改用外部 API；NVIDIA 用户建议使用 RWKV Lightning。"));
  }
  commands::log_line("[rwkv-install] llama.cpp Vulkan devices:\n" + text);
  return {};
}

std::expected<install_io::FolderTally, std::string> runtime_pack_tally(const fs::path& runtime_dir) {
  return install_io::tally_folder(runtime_dir, [](const fs::path& relative) {
    // Only names directly in the folder are left out: manifest.json and manifest.json.tmp are
    // skipped, lib/manifest.json is counted. Otherwise the record would be missing from the count
    // taken before it is written and present in the later one.
    const bool top = relative.parent_path().empty();
    return top && relative.filename().string().starts_with("manifest.json");
  });
}

std::expected<void, std::string> check_runtime_pack_files(const ManagedRwkvPaths& paths) {
  if (!paths.runtime_dir || !paths.runtime_manifest) return {};
  std::ifstream in(*paths.runtime_manifest, std::ios::binary);
  if (!in) return {};  // an unrecorded folder is judged by its layout alone
  std::ostringstream text;
  text << in.rdbuf();
  auto counts = json::read_text<RecordedCounts>(text.str());
  if (!counts) return std::unexpected(std::string("安装记录 manifest.json 无法解析"));
  // The comparison needs both counts; with just one of them the record is treated like an old one.
  // With 12 files recorded and 11 found, the shortfall text is returned, while extra files are no
  // reason to fail.
  if (counts->installed_file_count && counts->installed_size_bytes) {
    auto found = runtime_pack_tally(*paths.runtime_dir);
    if (!found) return std::unexpected("无法读取运行包文件（" + found.error() + "）");
    const install_io::FolderTally recorded{*counts->installed_file_count, *counts->installed_size_bytes};
    if (auto shortfall = install_io::tally_shortfall(recorded, *found)) {
      return std::unexpected("运行包文件与安装记录不符" + *shortfall);
    }
    return {};
  }
  // A record from before the counts: the runtime program at least must not be empty, as a
  // power cut leaves a file it never flushed.
  std::error_code ec;
  // A linked program is not judged here, because its own status is that of a link. file_size sets
  // ec anew, so the !ec test has to follow it.
  if (paths.sidecar && fs::is_regular_file(fs::symlink_status(*paths.sidecar, ec)) &&
      fs::file_size(*paths.sidecar, ec) == 0 && !ec) {
    return std::unexpected("运行包文件 " + paths.sidecar->filename().string() + " 是空文件");
  }
  return {};
}

std::expected<void, std::string> write_runtime_manifest(const ManagedRwkvPaths& paths,
                                                        const ManagedRwkvRuntimeProfile& profile,
                                                        const std::string& source, std::uint64_t expected_size,
                                                        const std::string& expected_sha256,
                                                        const platform::Environment& env) {
  // What a later start holds the folder to.
  auto tally = paths.runtime_dir ? runtime_pack_tally(*paths.runtime_dir) : install_io::FolderTally{};
  // The pack must be completely unpacked by now: files added after this count are not in the
  // record, so losing them later could go unnoticed.
  if (!tally) return std::unexpected("写入 Windows runtime manifest 失败: " + tally.error());
  RuntimeManifest manifest{1,
                           std::string(profile.id),
                           std::string(profile.runtime_archive_filename.value_or("")),
                           expected_sha256,
                           expected_size,
                           source,
                           format_utc_timestamp(env),
                           tally->files,
                           tally->bytes};
  const std::string text = json::write_text(manifest, json::Style::Pretty);
  if (auto written = replace_file(*paths.runtime_manifest, text, env); !written) {
    return std::unexpected("写入 Windows runtime manifest 失败: " + written.error());
  }
  return {};
}

}  // namespace velmora::managed_rwkv
