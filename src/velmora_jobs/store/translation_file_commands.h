// translation_file_commands.h: the work of the three translation file commands: find or
// create a translation file, load one, save one's entries. Each runs under the job's lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// The translation file of `source_file_id` in the normalised `target_lang`: the stored one
// (first with both texts equal) with its entries, or a new one with an entry per segment of
// the file ("skipped" for skipped or blank segments, else "pending"). Fails with
// "请选择目标语言。" before any file is read, "当前源文件不存在，无法创建译文。" for a file the
// document does not list, and refuses a pair whose id another translation file already holds
// ("zh-CN" and "zh_cn" give one id), keeping that file's entries.
[[nodiscard]]
std::expected<TranslationFileBundle, std::string> ensure_translation_file(const std::filesystem::path& jobs_dir,
                                                                          std::string_view job_id,
                                                                          std::string_view source_file_id,
                                                                          std::string_view target_lang,
                                                                          const StoreEnvironment& env);

// The stored record and its entries; "译文文件不存在。" when the list does not hold the id.
[[nodiscard]]
std::expected<TranslationFileBundle, std::string> load_translation_file(const std::filesystem::path& jobs_dir,
                                                                        std::string_view job_id,
                                                                        std::string_view translation_file_id,
                                                                        const StoreEnvironment& env);

// Stores `segments` as the file's entries and rebuilds its record in place (exportedAt
// cleared). "译文文件不存在，无法保存。" when the list does not hold the id; nothing is written then.
// With `changed_ids` (the entries the caller changed) only those entries are taken from
// `segments`, into the entries as they are on disk, so a page saving from an older copy does not
// undo what a run committed meanwhile; the answer then holds the entries as stored.
[[nodiscard]] std::expected<TranslationFileBundle, std::string> save_translation_segments(
    const std::filesystem::path& jobs_dir, std::string_view job_id, std::string_view translation_file_id,
    std::vector<TranslationSegment> segments, const std::optional<std::vector<std::string>>& changed_ids,
    const StoreEnvironment& env);

}  // namespace velmora::jobs
