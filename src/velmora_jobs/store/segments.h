// segments.h: saving a job's whole segment list, renaming a job, and the rebuild of the
// document's blocks from segments that file deletion and the text export share.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// Block id -> copies of its segments, each list sorted stably by segmentIndexInBlock (none
// counting as 0).
using BlockSegments = std::unordered_map<std::string, std::vector<Segment>>;
BlockSegments group_segments_by_block(std::span<const Segment> segments);

// The texts of a block cut into several segments (`texts[i]` standing for `segments[i]`),
// each cut given back what the block's source had there: its line break or space, for every
// language, and what the segmenter kept out of the segments (is_kept_between_segments: tags
// with attributes, backslash line breaks), before the first and after the last too. Where a
// segment's source is no longer found in `block_text` (records of old), `fallback`, the
// language's separator.
std::string join_segment_texts(std::string_view block_text, std::span<const Segment> segments,
                               std::span<const std::string> texts, std::string_view fallback);

// Every translatable block takes the joined output texts of its segments (join_segment_texts,
// with nothing for a "zh", "ja" or "ko" target, else a space where a cut is not found; its
// source text when that is blank)
// and a status ("failed", "done", "translating" or "pending"); a block no segment names takes
// its source text and "pending". Blocks with shouldTranslate false are left alone.
void apply_segments_to_blocks(VelmoraDocument& document, std::span<const Segment> segments);

// What a caller's segment list must be before it is stored: statuses from the six segment
// words ("段落状态无效: " + status), kinds from the block types ("段落类型无效: " + kind), segment,
// block and file ids of the job-id form ("段落 id 不安全: ", "段落块 id 不安全: ", "段落文件 id
// 不安全: " + id), each segment id once ("段落 id 重复: " + id).
[[nodiscard]] std::expected<void, std::string> check_segment_list(std::span<const Segment> segments);

// A display name holds no control character ("项目名不能包含控制字符。"): it lands in file
// names of exports and in log lines.
[[nodiscard]] std::expected<void, std::string> check_display_name(std::string_view name);

// The work of save_velmora_segments: `segments` (checked by check_segment_list first) replaces
// segments.json whole; the blocks,
// source files and summary are recounted from it and document.json, segments.json and the
// index are written in that order. "项目索引不存在，无法保存翻译结果。" for a job not in the index
// (found after the translation files were loaded, which may write them). Stamped and written
// through `env`.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> save_segments(const std::filesystem::path& jobs_dir,
                                                           std::string_view job_id, std::vector<Segment> segments,
                                                           const StoreEnvironment& env);

// Sets the display name (trimmed; 1 to 80 scalar values: "项目名不能为空。", "项目名不能超过 80
// 个字符。", then check_display_name, checked before any file is read) in document.json and in the index; answers the
// index's summaries. "项目不存在，无法重命名。" for a job not in the index.
[[nodiscard]]
std::expected<std::vector<VelmoraJobSummary>, std::string> rename_job(const std::filesystem::path& jobs_dir,
                                                                      std::string_view job_id, std::string_view name,
                                                                      const StoreEnvironment& env);

}  // namespace velmora::jobs
