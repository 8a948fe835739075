// export_target.h: the checks every export makes on the path the user chose, and the folder it
// creates for it. The text exports and the translated PDF export all go through here, so they
// refuse the same targets with the same texts. The exports then write a temporary sibling and
// rename it over the target: a link at the target is replaced itself, never written through.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace velmora::jobs {

struct ExportTarget {
  std::filesystem::path path;  // the target as given
  // The permission bits of what is there now (links followed), for the replacement to keep;
  // none when nothing is there yet.
  std::optional<mode_t> existing_mode;
};

// Checks `target_text`, first failing test first, then creates its folder:
// - a NUL character: "路径不能包含空字符。" (the system would open the part before it);
// - a relative path: "导出路径必须是绝对路径: " + path (it would land wherever the program runs);
// - a file name longer than 255 bytes: export_failure_cause for ENAMETOOLONG;
// - the target, or the folder it goes in, lies inside the app data folder (the parent of
//   `jobs_dir`) once links are followed: "导出路径不能位于应用数据文件夹内: " + path (an
//   export must never overwrite a job's own files, its source included);
// - something is there that is not a regular file once links are followed (a folder, a FIFO
//   that would hang the write, a dangling link): "导出目标已存在且不是普通文件: " + path;
// - the folder cannot be created (or its links cannot be followed): "无法创建导出目录: " + the
//   system's text.
// `path` in the messages is `target_text` as given, cut by echo() (platform/echo.h).
[[nodiscard]] std::expected<ExportTarget, std::string> prepare_export_target(std::string_view target_text,
                                                                             const std::filesystem::path& jobs_dir);

// The same checks, writing nothing: an export whose target is refused must not have built or
// written anything first. create_export_folder then makes the folder.
[[nodiscard]] std::expected<ExportTarget, std::string> check_export_target(std::string_view target_text,
                                                                           const std::filesystem::path& jobs_dir);
[[nodiscard]] std::expected<void, std::string> create_export_folder(const ExportTarget& target);

// Why writing the export at `path` failed with `error_number`, in the user's words with the next
// step, the system's text after it: a read-only volume, a name too long, no permission; a full
// disk as files::disk_full_text; any other error the system's text alone.
[[nodiscard]] std::string export_failure_cause(int error_number, const std::filesystem::path& path);
// The same for a failed replacement: its cause unchanged when the failure was in reading the
// source or in checking what was written (not the target's doing).
[[nodiscard]] std::string export_failure_cause(const files::ReplaceFailure& failure);

// The replacement's options for the target: the permission bits of what is there, exactly.
files::ReplaceOptions replace_options_for(const ExportTarget& target);

// While an export writes beside the user's target, a note in the jobs folder
// (".exports-in-progress/<digest of the target path>", holding the path) says where, so that a
// start after a kill finds the temporary sibling it left there. Best effort: a note that
// cannot be written only means a kill would leave the sibling behind.
class ExportInProgress {
 public:
  ExportInProgress(const std::filesystem::path& jobs_dir, const ExportTarget& target, const platform::Environment& env);
  ~ExportInProgress();
  ExportInProgress(const ExportInProgress&) = delete;
  ExportInProgress& operator=(const ExportInProgress&) = delete;

 private:
  std::filesystem::path note_;
};

// At start, under the data folder's lock: removes the temporary siblings (this program's own
// names for that target, of processes that no longer run) beside every noted target, then the
// notes. The number of files removed.
int sweep_export_leftovers(const std::filesystem::path& jobs_dir);

}  // namespace velmora::jobs
