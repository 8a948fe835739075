// status_words.h: the status vocabularies of the job records, and what counts as finished or
// failed. The records themselves carry any word; these are the words the system assigns.
#pragma once

#include <string_view>

namespace velmora::jobs {

// Segment and translation segment words.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusTranslating = "translating";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusEdited = "edited";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "skipped";

// Source file and translation file words ("translating" and "failed" as above).
inline constexpr std::string_view kStatusUntranslated = "untranslated";
inline constexpr std::string_view kStatusTranslated = "translated";

// Job summary words ("translating" and "failed" as above).
inline constexpr std::string_view kJobReady = "ready";
inline constexpr std::string_view kJobCompleted = "completed";

// "done" and "edited": a translation that is there and accepted. "skipped" is not finished
// here; the job summary counts it as finished on its own (job_index.h).
bool is_finished_status(std::string_view status);
// "failed" only.
bool is_failed_status(std::string_view status);

// One of the six segment words above: what a segment or translation segment may carry.
bool is_segment_status(std::string_view status);
// A block type (and so a segment kind): "paragraph", "heading", "list_item", "blockquote",
// "code", "metadata", and the Markdown splitter's "table_row".
bool is_block_type(std::string_view type);

}  // namespace velmora::jobs
