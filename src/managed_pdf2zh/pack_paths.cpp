/*
 * Describes the engine pack and decides from the disk whether it can be used. A profile row and a
 * base folder give the paths, and the file tests, the installed record's check and the pack file
 * check work on those paths. resolve_pdf2zh_paths_in combines them with the two environment
 * overrides and reports the first obstacle as a message. pdf2zh_pack_complete asks the same of the
 * pack alone, without replacing its files by overrides, and answers yes or no.
 */
#include "managed_pdf2zh/pack_paths.h"

#include <atomic>
#include <cstdlib>

#include "commands/app_handle.h"
#include "managed_pdf2zh/install_record.h"
#include "commands/process_log.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

// The hosts of the release mirror and of the asset repository, and the three archive digests,
// are not known to this build: the rows leave sources and sha256 empty, so an installation needs
// an address (and its digest) from the options or the environment, or a local archive.
constexpr Pdf2zhPackProfile kMacProfile{
    .id = "macos-arm64-pdf2zh",
    .platform_os = "macos",
    .platform_arch = "aarch64",
    .pack_directory_name = "macos-arm64",
    .entry = "bin/pdf2zh",
    .pack_filename = "velmora-pdf2zh-macos-arm64.tar.gz",
    .size_bytes = 395362583,
    .unpacked_size_bytes = std::nullopt,
    .file_count = std::nullopt,
    .sources = {},
    .sha256 = std::nullopt,
    .legacy_pack_trusted = true,
};

constexpr Pdf2zhPackProfile kWindowsProfile{
    .id = "windows-amd64-pdf2zh",
    .platform_os = "windows",
    .platform_arch = "x86_64",
    .pack_directory_name = "windows-amd64",
    .entry = "python/python.exe",
    .pack_filename = "velmora-pdf2zh-windows-amd64.zip",
    .size_bytes = 366073383,
    .unpacked_size_bytes = std::nullopt,
    .file_count = std::nullopt,
    .sources = {},
    .sha256 = std::nullopt,
    .legacy_pack_trusted = true,
};

// The row that platform_pack_profile returns. Unlike the other two it states the unpacked size and
// the file count, and it sets legacy_pack_trusted to false.
constexpr Pdf2zhPackProfile kLinuxProfile{
    .id = "linux-x64-pdf2zh",
    .platform_os = "linux",
    .platform_arch = "x86_64",
    .pack_directory_name = "linux-x64",
    .entry = "bin/pdf2zh",
    .pack_filename = "velmora-pdf2zh-linux-x64.tar.gz",
    .size_bytes = 475205783,
    .unpacked_size_bytes = 1262340737,
    .file_count = 11104,
    .sources = {},
    .sha256 = std::nullopt,
    .legacy_pack_trusted = false,
};

// The order matters: platform_pack_profile takes the row at index 2, so a row inserted before the
// Linux one would change the profile in use.
constexpr Pdf2zhPackProfile kProfiles[] = {kMacProfile, kWindowsProfile, kLinuxProfile};

bool is_file(const fs::path& p) {
  std::error_code ec;
  // Links are followed, so a link to a regular file counts. With the error code overload, a path
  // that cannot be examined is simply no file and nothing is thrown.
  return fs::is_regular_file(p, ec);
}

// An override: present when the variable is set at all; its file only when it names one.
struct Override {
  bool present = false;
  std::optional<fs::path> file;
};

// Once per process (the note is the process log's, not an app's state): the pack in use is then
// not checked against its installed record.
void note_record_check_off() {
  static std::atomic<bool> noted{false};
  // exchange returns the previous value, so when several threads arrive together just one of them
  // sees false and writes the line.
  if (noted.exchange(true)) return;
  commands::log_line(
      "[pdf2zh] VELMORA_PDF2ZH_BIN or VELMORA_DOCLAYOUT_MODEL is set: the engine pack's installed record is not "
      "checked");
}

Override read_override(const platform::Environment& env, const char* name) {
  Override o;
  const std::optional<std::string> v = env.variable(name);
  if (!v) return o;
  o.present = true;
  // A value that is not valid UTF-8 or names no regular file leaves `file` empty while `present`
  // stays true; the caller uses the two separately.
  if (unicode::is_valid_utf8(*v) && is_file(*v)) o.file = fs::path(*v);
  return o;
}

}  // namespace

std::span<const Pdf2zhPackProfile> pdf2zh_pack_profiles() { return kProfiles; }

const Pdf2zhPackProfile& platform_pack_profile() { return kProfiles[2]; }

std::expected<void, std::string> create_pdf2zh_dirs(const Pdf2zhAppPaths& paths) {
  for (const fs::path* dir : {&paths.root_dir, &paths.logs_dir, &paths.downloads_dir}) {
    std::error_code ec;
    // A folder that already exists is no error, so this can be repeated before each installation.
    // Folders created before a failure are left in place.
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("无法创建 " + dir->string() + ": " + ec.message());
  }
  return {};
}

bool custom_pack_url_configured(const platform::Environment& env) {
  const std::optional<std::string> v = env.text("VELMORA_PDF2ZH_PACK_URL");
  return v && !unicode::is_blank(*v);
}

Pdf2zhAppPaths pdf2zh_app_paths(const fs::path& base, const Pdf2zhPackProfile& profile) {
  Pdf2zhAppPaths p;
  // Only composes paths and touches no disk. With base /d and the Linux row, pack_dir is
  // /d/pdf2zh-sidecar/pack/linux-x64 and the manifest lies directly inside it.
  p.root_dir = base / "pdf2zh-sidecar";
  p.pack_dir = p.root_dir / "pack" / std::string(profile.pack_directory_name);
  p.logs_dir = p.root_dir / "logs";
  p.downloads_dir = p.root_dir / "downloads";
  p.manifest_path = p.pack_dir / "manifest.json";
  return p;
}

std::expected<Pdf2zhAppPaths, std::string> resolve_pdf2zh_app_paths(const commands::AppHandle& app,
                                                                    const Pdf2zhPackProfile& profile) {
  auto base = app.app_local_data_dir();
  if (!base) return std::unexpected("无法定位应用数据目录: " + base.error());
  return pdf2zh_app_paths(*base, profile);
}

fs::path pack_python_path(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile) {
  // Decided by the row passed in, not by the system the program runs on. The path is returned
  // whether or not the file exists.
  if (profile.platform_os == "windows") return paths.pack_dir / "python" / "python.exe";
  return paths.pack_dir / "python" / "bin" / "python";
}

fs::path pack_babeldoc_assets_dir(const Pdf2zhAppPaths& paths) { return paths.pack_dir / "assets" / "babeldoc"; }

bool pack_fonts_present(const Pdf2zhAppPaths& paths) {
  const fs::path fonts = pack_babeldoc_assets_dir(paths) / "fonts";
  for (const char* name : {"SourceHanSansCN-Regular.ttf", "SourceHanSansCN-Bold.ttf", "GoNotoKurrent-Regular.ttf"}) {
    // Tests presence only; the contents of the fonts are not read here.
    if (!is_file(fonts / name)) return false;
  }
  return true;
}

namespace {

bool pack_layout_complete(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile) {
  // The entry, the layout model and the fonts must all be there. This says nothing about their
  // version or contents, which is why both callers also check the record and the pack files.
  return is_file(paths.pack_dir / std::string(profile.entry)) &&
         is_file(paths.pack_dir / "models" / std::string(kLayoutModelName)) && pack_fonts_present(paths);
}

}  // namespace

bool pdf2zh_pack_complete(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile,
                          const platform::Environment& env) {
  // Stops at the first test that fails, so the pack files are checked only once the layout and the
  // record have passed.
  return pack_layout_complete(paths, profile) && validate_pdf2zh_install_record(paths, profile, env).has_value() &&
         check_pdf2zh_pack_files(paths, profile).has_value();
}

Pdf2zhPaths resolve_pdf2zh_paths_in(const fs::path& local_dir, const platform::Environment& env) {
  const Pdf2zhPackProfile& profile = platform_pack_profile();
  Pdf2zhPaths out;
  out.app_paths = pdf2zh_app_paths(local_dir, profile);
  // Points into the static profile table, so it stays valid for the life of the program.
  out.profile = &profile;

  Override bin_override = read_override(env, "VELMORA_PDF2ZH_BIN");
  Override model_override = read_override(env, "VELMORA_DOCLAYOUT_MODEL");
  fs::path pack_entry = out.app_paths.pack_dir / std::string(profile.entry);
  fs::path pack_model = out.app_paths.pack_dir / "models" / std::string(kLayoutModelName);
  // An override's file wins, then the pack's own file, then nothing. Each is settled by itself:
  // with only VELMORA_PDF2ZH_BIN naming a file, the model still comes from the pack.
  out.bin = bin_override.file ? bin_override.file : (is_file(pack_entry) ? std::optional(pack_entry) : std::nullopt);
  out.model =
      model_override.file ? model_override.file : (is_file(pack_model) ? std::optional(pack_model) : std::nullopt);

  // The order of the tests decides which message is shown. A missing program is reported before a
  // missing model, and both before the checks of the record and the files, so `ready` needs both
  // paths even with overrides.
  if (!out.bin) {
    out.message = "尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。";
  } else if (!out.model) {
    out.message = "PDF 版面处理组件需要更新：缺少内置版面模型 models/" + std::string(kLayoutModelName) +
                  "。请重新安装 PDF 组件。";
  } else if (bin_override.present || model_override.present) {
    // One variable being set is enough to get here, even if its value named no file and the pack's
    // own file was taken. The record, font and pack file checks below are then skipped.
    out.ready = true;
    out.message = "PDF 版面处理可用。";
    note_record_check_off();
  } else if (auto record = validate_pdf2zh_install_record(out.app_paths, profile, env); !record) {
    out.message = "PDF 版面处理组件需要更新：" + record.error() + "。请在设置中重新安装 PDF 组件。";
  } else if (!pack_layout_complete(out.app_paths, profile)) {
    // No override is set at this point, so the entry and the model were already found in the pack;
    // what the layout test can still miss is a font.
    out.message = "PDF 版面处理组件需要更新：当前组件版本或内置字体与此版本不匹配。请在设置中重新安装 PDF 组件。";
  } else if (auto files = check_pdf2zh_pack_files(out.app_paths, profile); !files) {
    // Never ready on files that are not what was installed (a power cut, a disk fault): the
    // engine would fail to start on them, every time.
    out.message = "PDF 版面处理组件已损坏：" + files.error() + "。请在设置中重新安装 PDF 组件以修复。";
  } else {
    out.ready = true;
    out.message = "PDF 版面处理可用。";
  }
  // The state follows `ready` alone, so a damaged or outdated pack counts as NotInstalled although
  // its files are on disk; the message tells the cases apart. Unsupported is not produced here.
  out.state = out.ready ? Pdf2zhInstallState::Installed : Pdf2zhInstallState::NotInstalled;
  return out;
}

std::expected<Pdf2zhPaths, std::string> resolve_pdf2zh_paths(const commands::AppHandle& app) {
  auto base = app.app_local_data_dir();
  if (!base) return std::unexpected("无法定位应用数据目录: " + base.error());
  return resolve_pdf2zh_paths_in(*base, app.environment());
}

}  // namespace velmora::managed_pdf2zh
