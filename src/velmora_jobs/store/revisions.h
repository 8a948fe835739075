// revisions.h: saved snapshots of one source file's translations (translation_revisions.json,
// oldest first) and the history entry a segment keeps of an earlier translation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/records/revision.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

enum class RevisionReason { FileRetranslation, SelectionRetranslation, LanguageChange };

// Exact, case-sensitive; any other text is "历史版本原因不支持。".
[[nodiscard]] std::expected<RevisionReason, std::string> parse_revision_reason(std::string_view text);
std::string_view revision_reason_text(RevisionReason reason);

// Segment id -> trimmed translation of the file's counted segments with a non-blank one.
json::StringMap collect_segment_translations(std::span<const Segment> segments, std::string_view file_id);

// A new revision of `file_id`, or none when its snapshot is empty. "当前文件不存在，无法保存历史版本。"
// when the document (or its default file) has no such file. Reads and writes nothing; stamped
// by `env`'s clock.
[[nodiscard]]
std::expected<std::optional<TranslationRevision>, std::string> build_translation_revision(
    std::string_view job_id, std::string_view file_id, RevisionReason reason,
    std::optional<std::vector<std::string>> scope_block_ids, const VelmoraDocument& document,
    std::span<const Segment> segments, const StoreEnvironment& env);

// The work of create_velmora_translation_revision: the job recounted from its segments, the
// revision appended and the summary put into the index when the snapshot is not empty, and
// the whole job answered. "项目索引不存在，无法保存历史版本。" for a job not in the index.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> create_translation_revision(
    const std::filesystem::path& jobs_dir, std::string_view job_id, std::string_view file_id, std::string_view reason,
    std::optional<std::vector<std::string>> scope_block_ids, const StoreEnvironment& env);

// Appends a "language-change" entry of the segment's trimmed translation when it has a
// non-blank one, stamped by `env`'s clock; changes nothing else.
void push_history_entry(Segment& segment, std::optional<std::string> run_id, const platform::Environment& env);

}  // namespace velmora::jobs
