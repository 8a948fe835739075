// import_common.h: what the importers share: file metadata and whole-file reads with the
// messages the imports show, names taken from paths, and the records of a new one-file job.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/records/job_bundle.h"

namespace velmora::jobs {

inline constexpr std::uint64_t kTextImportLimitBytes = 5'242'880;

// Nothing when `path` is absolute; else "导入路径必须是绝对路径: " + path, as the exports refuse
// relative targets: a relative path would be read from wherever the program happens to run.
[[nodiscard]] std::expected<void, std::string> require_absolute_import_path(const std::filesystem::path& path);

// stat(2) with links followed; the error is the system's text.
[[nodiscard]] std::expected<struct stat, std::string> stat_following_links(const std::filesystem::path& path);

// The whole file as UTF-8 text (a byte-order mark kept). Fails with the system's text,
// not_utf8_text of the bytes read, or "第 N 行含有 NUL 字节，不是文本内容，无法导入。" for a NUL.
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);
// UTF-16 by its byte-order mark, or by NULs at every other byte of its start.
bool looks_like_utf16(std::string_view bytes);
// What the person is told of bytes that are not UTF-8: the line of the first bad byte and the
// way out, in Chinese (the system's own wording is English); UTF-16 is named as such.
std::string not_utf8_text(std::string_view bytes);

// The path's last name when it is there and valid UTF-8 (trailing separators ignored), else
// `fallback`.
std::string final_name_or(const std::filesystem::path& path, std::string_view fallback);

// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// A source file "file-<n>"-style record with the default languages, "untranslated", counts 0.
VelmoraSourceFile new_source_file(std::string_view id, std::string_view filename, std::string_view relative_path,
                                  std::string_view format, json::StringList block_ids);

// The names of a job about to be made from one file: its id and time stamp, the file's name and
// the document's id, stamped by `env`'s clock.
struct NewJobNames {
  std::string job_id;
  std::string time;
  std::string filename;
  std::string document_id;
};
NewJobNames names_for(const std::filesystem::path& path, const StoreEnvironment& env);

// The bundle of a new one-file job of `format` with the default languages, ready, holding
// `parsed` (empty for a PDF, whose pages are its own records).
VelmoraJobBundle one_file_bundle(const NewJobNames& names, const std::filesystem::path& path, SourceFormat format,
                                 ParsedSource parsed);

}  // namespace velmora::jobs
