// text_export.h: one source file of a text job written out as one UTF-8 text file, either the
// translation alone or source and translation together, in Markdown or plain form by the file's
// format. The export refuses unfinished files, writes the target, and only then stamps the
// export time into the job's records. Holds the index lock, then the job's lock, for the cycle.
//
// The target is checked by prepare_export_target (export_target.h: absolute, no NUL, outside
// the app data folder, a regular file when it exists) and replaced through a temporary sibling
// in its folder, so a failed export leaves an existing file as it was and a link there is
// replaced itself, keeping the permission bits of the file it named. Besides that check's
// texts, a write failure gives "无法写入导出文件: " + the system's text.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/result_forms.h"
#include "velmora_jobs/store/segments.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

enum class ExportKind { Translation, Bilingual };

// "translation" or "bilingual" (exact) as a kind; "导出类型必须是 translation 或 bilingual。" else.
[[nodiscard]] std::expected<ExportKind, std::string> parse_export_kind(std::string_view text);
std::string_view export_kind_name(ExportKind kind);

[[nodiscard]] std::expected<ExportJobFileResult, std::string> export_job_file_to_path(
    const std::filesystem::path& jobs_dir, std::string_view job_id, std::string_view file_id, std::string_view kind,
    std::string_view target_path, const StoreEnvironment& env);
[[nodiscard]] std::expected<ExportJobFileResult, std::string> export_translation_file_to_path(
    const std::filesystem::path& jobs_dir, std::string_view job_id, std::string_view translation_file_id,
    std::string_view kind, std::string_view target_path, const StoreEnvironment& env);

// The refusals, first failing test first.
[[nodiscard]] std::expected<void, std::string> check_file_exportable(std::span<const Segment> segments);
[[nodiscard]]
std::expected<void, std::string> check_translation_file_exportable(std::span<const TranslationSegment> segments);

// Rendering, pure. `format` is the source file's format ("markdown" selects Markdown rules).
std::string render_export_text(std::span<const VelmoraBlock> blocks, std::span<const Segment> segments, ExportKind kind,
                               std::string_view format);
// The same, laid out as `source`, the file's text as it was imported: translation-only, a block
// whose translation leaves it as read keeps its source lines byte for byte, and the blank lines
// between blocks, the line ends (CRLF too) and the final line end are the source's; bilingual,
// the file's line ends and final line end. Where the blocks are no longer the source's (an edited
// text), the layout above in the source's line ends.
std::string render_export_text(std::span<const VelmoraBlock> blocks, std::span<const Segment> segments, ExportKind kind,
                               std::string_view format, std::string_view source);
std::string render_export_block(const VelmoraBlock& block, const BlockSegments& groups, ExportKind kind,
                                std::string_view format);
std::string render_translated_block(const VelmoraBlock& block, std::string_view text, std::string_view format);
std::string style_marker(const VelmoraBlock& block);
std::vector<std::string> segment_output_texts(std::span<const Segment> segments);

}  // namespace velmora::jobs
