/*
 * Decides whether a path may receive an export, creates its folder, words the failures and keeps a
 * trace on disk of exports under way. A target text is first checked without touching the disk's
 * contents; the accepted path and the mode found there then feed the folder creation and the
 * replacement's options. Around the write, an object's lifetime keeps a note in a folder under the
 * jobs directory. The sweep reads that same folder at a later start, so the notes are the state
 * both sides share and must agree on in name and content.
 */
#include "velmora_jobs/export/export_target.h"

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <iterator>

#include "platform/echo.h"
#include "platform/path_containment.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/sha256.h"
#include "platform/try.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

// The rename lands in the target's folder, so that folder decides where the file goes; the
// target itself is followed too, so a link pointing into the data folder is refused as well.
std::expected<bool, std::string> inside_data_folder(const fs::path& target, const fs::path& data_dir) {
  VELMORA_TRY_ASSIGN(bool folder_inside, paths::resolves_within(target.parent_path(), data_dir, true));
  if (folder_inside) return true;
  return paths::resolves_within(target, data_dir, true);
}

constexpr std::string_view kExportNotesDirName = ".exports-in-progress";

}  // namespace

// With nothing at the target the options keep their defaults; a mode is forced only when one was
// read.
files::ReplaceOptions replace_options_for(const ExportTarget& target) {
  files::ReplaceOptions options;
  if (target.existing_mode) {
    options.mode = *target.existing_mode;
    options.exact_mode = true;
  }
  return options;
}

ExportInProgress::ExportInProgress(const fs::path& jobs_dir, const ExportTarget& target,
                                   const platform::Environment& env) {
  const fs::path folder = jobs_dir / kExportNotesDirName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The digest turns a path of any length, slashes included, into one valid file name, and the
  // same target always gives the same note.
  const fs::path note = folder / sha256::hex_digest(std::string_view(target.path.native()));
  // The note holds the path's bare bytes, with no line end, because the sweep takes the whole
  // content as the path. `note_` stays empty on failure, which tells the destructor there is
  // nothing to remove.
  if (!ec && env.replace_file(note, target.path.native())) note_ = note;
}

ExportInProgress::~ExportInProgress() {
  if (note_.empty()) return;
  std::error_code ignored;
  fs::remove(note_, ignored);
}

int sweep_export_leftovers(const fs::path& jobs_dir) {
  int removed = 0;
  std::error_code ec;
  const fs::path folder = jobs_dir / kExportNotesDirName;
  // The status is taken without following links, so a link in the folder's place is not swept; a
  // missing folder ends here too.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from `ec`, so trouble with one note or its target's folder does not end the loop
    // over the others.
    std::error_code e;
    if (!fs::is_regular_file(it->symlink_status(e))) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const fs::path target(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    in.close();
    // An empty or cut note could give a relative path, which would be looked up from the working
    // directory.
    if (target.is_absolute() && target.has_filename()) {
      const std::string name = target.filename().string();
      for (fs::directory_iterator sib(target.parent_path(), e), stop; !e && sib != stop; sib.increment(e)) {
        std::error_code f;
        const std::optional<long> owner = files::temporary_sibling_owner(sib->path().filename().string(), name);
        if (!owner || !fs::is_regular_file(sib->symlink_status(f))) continue;
        // A process id may belong to a live export, whose temporary file must stay.
        if (process::may_still_run(static_cast<pid_t>(*owner))) continue;
        if (fs::remove(sib->path(), f)) ++removed;
      }
    }
    fs::remove(it->path(), e);
  }
  return removed;
}

std::expected<ExportTarget, std::string> check_export_target(std::string_view target_text, const fs::path& jobs_dir) {
  VELMORA_TRY_ASSIGN(fs::path target, path_from_argument(target_text));
  if (!target.is_absolute()) return std::unexpected("导出路径必须是绝对路径: " + echo(target_text));
  // No file system takes such a name; said before any link along the path is followed.
  if (target.filename().native().size() > files::kMaxNameBytes) {
    // The size counts bytes: 85 Chinese characters of three bytes make 255 and pass, 86 make 258
    // and are refused.
    return std::unexpected(export_failure_cause(ENAMETOOLONG, target));
  }
  auto inside = inside_data_folder(target, jobs_dir.parent_path());
  if (!inside) return std::unexpected("无法创建导出目录: " + inside.error());
  if (*inside) return std::unexpected("导出路径不能位于应用数据文件夹内: " + echo(target_text));

  ExportTarget out{target, std::nullopt};
  struct stat link {};
  // `lstat` sees the link itself, so a dangling link counts as present and then fails `stat`; with
  // `stat` alone it would look like a free path.
  if (::lstat(target.c_str(), &link) == 0) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected("导出目标已存在且不是普通文件: " + echo(target_text));
    }
    // The mask drops the file type: 0100644 becomes 0644.
    out.existing_mode = st.st_mode & 07777;
  }
  return out;
}

std::expected<void, std::string> create_export_folder(const ExportTarget& target) {
  std::error_code ec;
  fs::create_directories(target.path.parent_path(), ec);
  // On POSIX the code's value is an errno, so it can go through the same wording as a failed
  // write.
  if (ec) return std::unexpected("无法创建导出目录: " + export_failure_cause(ec.value(), target.path.parent_path()));
  return {};
}

std::string export_failure_cause(int error_number, const fs::path& path) {
  const std::string system = std::system_category().message(error_number);
  auto said = [&](std::string_view words) { return std::string(words) + "（系统信息：" + system + "）"; };
  switch (error_number) {
    case EROFS: return said("导出位置所在的磁盘是只读的，无法写入。请换一个可以写入的文件夹后重试。");
    case ENAMETOOLONG: return said("导出文件名或路径太长（一个文件名最多 255 字节）。请换一个短一些的文件名后重试。");
    case EACCES:
    case EPERM: return said("没有写入导出位置的权限。请换一个有写入权限的文件夹，或检查该文件夹的权限后重试。");
    default: return files::failure_cause(error_number, path);
  }
}

std::string export_failure_cause(const files::ReplaceFailure& failure) {
  if (failure.step == files::ReplaceStep::ReadSource || failure.step == files::ReplaceStep::Check) return failure.cause;
  return export_failure_cause(failure.error_number, failure.path);
}

std::expected<ExportTarget, std::string> prepare_export_target(std::string_view target_text, const fs::path& jobs_dir) {
  VELMORA_TRY_ASSIGN(ExportTarget target, check_export_target(target_text, jobs_dir));
  VELMORA_TRY(create_export_folder(target));
  return target;
}

}  // namespace velmora::jobs
