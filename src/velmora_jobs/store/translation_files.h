// translation_files.h: a job's translation files: the list of records in
// translation_files.json and each file's entries in translations/<id>.json.
//
// Every read-change-write of translation_files.json runs under the job folder's lock, through
// update_translation_files or inside a caller's lock_job_folder scope; the text and PDF runs
// use the same helper. A segment file is written before the list that holds its record.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {

// The text trimmed of white space; "请选择目标语言。" when nothing is left or it is exactly "auto".
[[nodiscard]] std::expected<std::string, std::string> normalize_target_language(std::string_view text);

// "<job folder>/translations/<id>.json"; "译文文件 id 不安全。" for an id outside ASCII
// letters, digits, "-" and "_", "译文文件路径越界。" when the path leaves that folder.
[[nodiscard]]
std::expected<std::filesystem::path, std::string> translation_segments_path(const std::filesystem::path& job_dir,
                                                                            std::string_view id);

// The entries of translation file `id`; a missing file is the read failure.
[[nodiscard]]
std::expected<std::vector<TranslationSegment>, std::string> load_translation_segments(
    const std::filesystem::path& job_dir, std::string_view id, const StoreTables& tables);
// Creates "translations" ("无法创建译文目录: " + cause), checks the path, writes the list.
[[nodiscard]]
Done write_translation_segments(const std::filesystem::path& job_dir, std::string_view id,
                                std::span<const TranslationSegment> segments, const StoreEnvironment& env);
// The entries of `record`. A missing file of a PDF source file (format "pdf", any case) is
// repaired as an empty list, written and logged; any other missing file is the read failure.
[[nodiscard]]
std::expected<std::vector<TranslationSegment>, std::string> load_translation_segments_repaired(
    const std::filesystem::path& job_dir, std::span<const VelmoraSourceFile> source_files,
    const VelmoraTranslationFile& record, const StoreEnvironment& env);

// A new record from the entries: counts and status, the id from the source file id and the
// language, updatedAt `env`'s now, no export time.
VelmoraTranslationFile build_translation_file_record(std::string_view source_file_id, std::string_view target_lang,
                                                     std::span<const TranslationSegment> segments,
                                                     const platform::Environment& env);

// Under the job's lock: the stored list; when translation_files.json does not exist, the list
// rebuilt from `segments` (a record for each source file with a non-blank translation) and
// written, also when empty.
[[nodiscard]]
std::expected<std::vector<VelmoraTranslationFile>, std::string> load_translation_files(
    const std::filesystem::path& job_dir, const VelmoraDocument& document, std::span<const Segment> segments,
    const StoreEnvironment& env);

// Under the job's lock: reads translation_files.json (absent: empty), lets `change` edit the
// list, and writes it back unless `change` fails, whose message is answered. Returns the list
// as written.
using TranslationFilesChange = std::function<std::expected<void, std::string>(std::vector<VelmoraTranslationFile>&)>;
[[nodiscard]]
std::expected<std::vector<VelmoraTranslationFile>, std::string> update_translation_files(
    const std::filesystem::path& job_dir, const TranslationFilesChange& change, const StoreEnvironment& env);

// The segments of `source_file_id`, each with `target_lang` and, where an entry names it (the
// later of two), the entry's text, status, error and history.
std::vector<Segment> overlay_translation_segments(std::span<const Segment> segments,
                                                  std::span<const TranslationSegment> translation_segments,
                                                  std::string_view source_file_id, std::string_view target_lang);

}  // namespace velmora::jobs
