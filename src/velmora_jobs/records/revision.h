// revision.h: TranslationRevision, a snapshot of the translated texts of one source file taken
// before it is translated again or its languages change; listed, oldest first, in
// translation_revisions.json. Never changed once written. Read only from file text.
// Also here: the revision id and the rule for its segmentTranslations.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "velmora_jobs/records/segment.h"

namespace velmora::jobs {

inline constexpr std::string_view kReasonFileRetranslation = "file-retranslation";
inline constexpr std::string_view kReasonSelectionRetranslation = "selection-retranslation";
inline constexpr std::string_view kReasonLanguageChange = "language-change";

struct TranslationRevision {
  std::string id;          // revision_id(file_id, reason, created_at)
  std::string job_id;
  std::string file_id;
  std::string created_at;  // unix ms text
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::string reason;
  // Absent or null: none (written null). An empty list stays an empty list.
  std::optional<std::vector<std::string>> scope_block_ids;
  json::StringMap segment_translations;  // segment id -> trimmed translation; written in no set order

  bool operator==(const TranslationRevision&) const = default;
};

// One of the three reasons above.
bool is_revision_reason(std::string_view reason);
// file_id + "-" + reason + "-" + created_at.
std::string revision_id(std::string_view file_id, std::string_view reason, std::string_view created_at);
// The members a revision of `file_id` takes from the job's segments, in list order: segments of
// that file (none counting as "file-1"), counted (not "skipped", source not blank), with a
// translation that is not blank, trimmed; a later segment with the same id wins. Empty means
// that no revision is made.
json::StringMap revision_segment_translations(std::string_view file_id, std::span<const Segment> segments);

// File text. One record at the reader's position, or the whole text as one record.
std::expected<TranslationRevision, std::string> deserialize_revision(json::TextReader& reader);
std::expected<TranslationRevision, std::string> deserialize_revision(std::string_view text);
// The whole text of translation_revisions.json (a JSON array).
std::expected<std::vector<TranslationRevision>, std::string> deserialize_revisions(std::string_view text);

// Writers: pretty in translation_revisions.json, compact in command results.
void serialize_revision(json::Writer& writer, const TranslationRevision& revision);
void serialize_revision(std::string& out, const TranslationRevision& revision, json::Style style);
void serialize_revisions(std::string& out, std::span<const TranslationRevision> revisions, json::Style style);

// The key's position, 0 (`id`) to 8 (`segmentTranslations`), or none for a key to skip.
std::optional<std::size_t> revision_field_index(std::string_view key);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::TranslationRevision> {
  using T = velmora::jobs::TranslationRevision;
  static constexpr std::string_view name = "TranslationRevision";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("jobId", &T::job_id), required("fileId", &T::file_id),
                      required("createdAt", &T::created_at), optional("sourceLang", &T::source_lang),
                      required("targetLang", &T::target_lang), required("reason", &T::reason),
                      optional_defaulted("scopeBlockIds", &T::scope_block_ids),
                      required("segmentTranslations", &T::segment_translations));
};
