// job_paths.h: the jobs folder, job folders, ids and the checks that keep stored paths inside
// their folder. No state and no lock; every call asks the platform afresh. Messages are the
// user texts callers pass on unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/app_handle.h"
#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// File and folder names of the jobs folder and of a job folder.
inline constexpr std::string_view kJobsDirName = "jobs";
inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::string_view kCleanupTasksFileName = "delete_cleanup_tasks.json";
inline constexpr std::string_view kTrashDirName = ".trash";
inline constexpr std::string_view kDocumentFileName = "document.json";
inline constexpr std::string_view kSegmentsFileName = "segments.json";
inline constexpr std::string_view kTranslationFilesFileName = "translation_files.json";
inline constexpr std::string_view kTranslationsDirName = "translations";
inline constexpr std::string_view kRevisionsFileName = "translation_revisions.json";
inline constexpr std::string_view kSourcesDirName = "sources";
inline constexpr std::string_view kExportsDirName = "exports";
inline constexpr std::string_view kWelcomeJobId = "job-welcome";

// The jobs folder "<app data>/jobs", created with every missing parent. Fails with
// "无法读取 Velmora app data 目录: " or "无法创建 jobs 目录: " and the cause (no path).
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_jobs_dir(const commands::AppHandle& app);

// The folder of `job_id` in `jobs_dir`; checks only, touches nothing. Fails with
// "项目 id 不安全。" for an id that is empty or holds anything but ASCII letters, digits, "-"
// and "_", and with "项目路径越界。" when the result does not lie in `jobs_dir`.
[[nodiscard]]
std::expected<std::filesystem::path, std::string> resolve_job_dir(const std::filesystem::path& jobs_dir,
                                                                  std::string_view job_id);

// The id rule shared by job and translation-file ids.
bool is_safe_id(std::string_view id);

// "<job folder>/<relative>" for opening one of the job's own files, when neither the job folder
// nor anything along `relative` in it is a symbolic link; else "项目文件不能是符号链接: " +
// relative. A link planted there would lead a read (source.pdf answered as bytes, or sent to
// the engine and the server) or a write out of the job. Costs one lstat per component; checked
// right before use, as the exports check their targets. Need not exist.
[[nodiscard]] std::expected<std::filesystem::path, std::string> job_file_path(const std::filesystem::path& job_dir,
                                                                              const std::filesystem::path& relative);

// "项目文件不能是符号链接: " + `link`: the text of a write refused because of a link in its way.
std::string link_in_the_way_message(const std::filesystem::path& link);

// "<job folder>/source.pdf" and "<job folder>/exports/translated.pdf" through job_file_path;
// neither need exist.
[[nodiscard]]
std::expected<std::filesystem::path, std::string> job_source_pdf_path(const std::filesystem::path& jobs_dir,
                                                                      std::string_view job_id);
[[nodiscard]]
std::expected<std::filesystem::path, std::string> job_translated_pdf_path(const std::filesystem::path& jobs_dir,
                                                                          std::string_view job_id);

// Step 1 of a slug alone: every scalar value one ASCII character (digits and a-z kept, A-Z
// lowered, anything else "-"), no trimming.
std::string slug_chars(std::string_view text);
// The slug with "-" trimmed at both ends and `fallback` when nothing is left.
std::string slug_with_fallback(std::string_view text, std::string_view fallback);
// The slug with the fallback "item".
std::string id_slug(std::string_view text);

// A new job id, and the text of `env`'s clock it carries. Two ids asked for with the same slug within one
// millisecond would name one folder, so each later one takes the next free millisecond; the
// caller uses `millis` for every time of the new job that shares that clock reading.
struct JobIdStamp {
  std::string id;      // "job-" + millis + "-" + slug
  std::string millis;  // decimal Unix epoch milliseconds
};
// From the name of the imported file or folder: the stem of its last name (the text before
// its last ".", unless that "." is the first character), slugged with the fallback "document".
JobIdStamp new_job_id_stamp(const std::filesystem::path& source, const StoreEnvironment& env);
// With a slug already made (a blank text document uses "txt"). A slug is cut to its first
// kMaxJobSlugBytes bytes (then trimmed of "-" at its end).
inline constexpr std::size_t kMaxJobSlugBytes = 96;
JobIdStamp new_job_id_stamp_for_slug(std::string_view slug, const StoreEnvironment& env);
inline std::string new_job_id(const std::filesystem::path& source, const StoreEnvironment& env) {
  return new_job_id_stamp(source, env).id;
}

// A stored relative path ("/"-joined names) as a relative path to join under its folder. Fails
// with "文件相对路径不安全。" on an empty, "." or ".." part (so also a leading, trailing or
// doubled "/") and on a NUL byte, which no file name can hold.
[[nodiscard]] std::expected<std::filesystem::path, std::string> safe_relative_path(std::string_view text);

// True when `path` lies inside `folder` (strictly, or equal when `or_equal`), comparing the
// lexically normal forms component by component; nothing on disk is looked at.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder, bool or_equal);

// Removes `start` when empty, then each parent left empty, up to `stop`, which stays. Does
// nothing when `start` is not strictly inside `stop`. Fails with "无法读取目录 " or
// "无法删除空目录 " + folder + ": " + cause; folders removed before a failure stay removed.
[[nodiscard]]
std::expected<void, std::string> prune_empty_dirs(const std::filesystem::path& start,
                                                  const std::filesystem::path& stop);

// A path a command was given as text. Fails with "路径不能包含空字符。" when the text holds a NUL
// character: the system would open the part before it while every check read the whole text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> path_from_argument(std::string_view text);

// Creates `folder` (inside `job_dir`) with its missing parents, but never `job_dir` itself, which
// must exist: a writer that comes late for a deleted job fails here (ENOENT) instead of bringing
// the job's folder back. A link among the folders below `job_dir` is not followed (ELOOP). The folders are made
// relative to the opened job folder, so a deletion that moves the job folder away meanwhile is not undone either.
// EINVAL for a folder outside. Each folder made is on the disk (its parent flushed through `env`)
// on return.
std::error_code create_job_subfolders(const std::filesystem::path& job_dir, const std::filesystem::path& folder,
                                      const platform::Environment& env = platform::process_environment());

// True when the path's metadata can be read (it exists and can be reached).
bool path_exists(const std::filesystem::path& path);

// The operating system's text for an error number.
std::string os_error_text(int error_number);

}  // namespace velmora::jobs
