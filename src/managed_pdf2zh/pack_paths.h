// pack_paths.h: the engine pack profile of this platform, the pack's folder layout under the
// local data folder, and the readiness test that start-up and onboarding ask.
// Nothing is held in memory: every call looks at the files afresh, from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

struct Pdf2zhPackProfile {
  std::string_view id;
  std::string_view platform_os;
  std::string_view platform_arch;
  std::string_view pack_directory_name;
  std::string_view entry;  // relative to the pack folder, "/" separators
  std::string_view pack_filename;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> unpacked_size_bytes;
  std::optional<std::uint64_t> file_count;
  // Download addresses in the order they are tried, and the archive's SHA-256 (64 lower-case
  // hex digits). Left empty where the value is not known for this row.
  std::span<const std::string_view> sources;
  std::optional<std::string_view> sha256;
  bool legacy_pack_trusted = false;
};

// The three rows, in table order: macOS, Windows, Linux.
std::span<const Pdf2zhPackProfile> pdf2zh_pack_profiles();

// The profile this program is built for: `linux-x64-pdf2zh`.
const Pdf2zhPackProfile& platform_pack_profile();

struct Pdf2zhAppPaths {
  std::filesystem::path root_dir;       // LOCAL/pdf2zh-sidecar
  std::filesystem::path pack_dir;       // root/pack/<packDirectoryName>
  std::filesystem::path logs_dir;       // root/logs
  std::filesystem::path downloads_dir;  // root/downloads
  std::filesystem::path manifest_path;  // pack_dir/manifest.json
};

inline constexpr std::string_view kLayoutModelName = "doclayout_yolo_docstructbench_imgsz1024.onnx";

Pdf2zhAppPaths pdf2zh_app_paths(const std::filesystem::path& base, const Pdf2zhPackProfile& profile);

// The layout under the application's local data folder, or "无法定位应用数据目录: " + the
// shell's error.
std::expected<Pdf2zhAppPaths, std::string> resolve_pdf2zh_app_paths(const commands::AppHandle& app,
                                                                    const Pdf2zhPackProfile& profile);

// Creates rootDir, logsDir and downloadsDir (with parents), in that order; the first failure is
// "无法创建 <folder>: <cause>". packDir is not created here.
std::expected<void, std::string> create_pdf2zh_dirs(const Pdf2zhAppPaths& paths);

// VELMORA_PDF2ZH_PACK_URL is set, valid UTF-8 and not blank.
bool custom_pack_url_configured(const platform::Environment& env);

// packDir/python/python.exe on Windows rows, else packDir/python/bin/python.
std::filesystem::path pack_python_path(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile);
std::filesystem::path pack_babeldoc_assets_dir(const Pdf2zhAppPaths& paths);
// The three fonts, each as a file, checked in order.
bool pack_fonts_present(const Pdf2zhAppPaths& paths);

enum class Pdf2zhInstallState : std::uint8_t { Unsupported, NotInstalled, Installed };

struct Pdf2zhPaths {
  Pdf2zhAppPaths app_paths;
  std::string message;
  bool ready = false;
  std::optional<std::filesystem::path> bin;
  std::optional<std::filesystem::path> model;
  const Pdf2zhPackProfile* profile = nullptr;
  Pdf2zhInstallState state = Pdf2zhInstallState::NotInstalled;
};

// The installed record's check against the profile (install_record.h has the details): nothing,
// or the first failing check's message ("组件缺少安装记录", "组件安装记录无法解析", ...).
std::expected<void, std::string> validate_pdf2zh_install_record(const Pdf2zhAppPaths& paths,
                                                                const Pdf2zhPackProfile& profile,
                                                                const platform::Environment& env);

bool pdf2zh_pack_complete(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile,
                          const platform::Environment& env);

// Resolves the pack of the platform's profile and decides `ready` and its message; fails only
// when the local data folder cannot be resolved.
std::expected<Pdf2zhPaths, std::string> resolve_pdf2zh_paths(const commands::AppHandle& app);
// VELMORA_PDF2ZH_BIN and VELMORA_DOCLAYOUT_MODEL are read from `env`.
Pdf2zhPaths resolve_pdf2zh_paths_in(const std::filesystem::path& local_dir, const platform::Environment& env);

}  // namespace velmora::managed_pdf2zh
