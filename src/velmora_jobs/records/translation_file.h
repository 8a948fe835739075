// translation_file.h: VelmoraTranslationFile, the progress of one translation of one source
// file into one target language. A job's records are listed in translation_files.json; the
// entries of each lie in translations/<id>.json. Read only from file text.
// Also here: the translation file's id rule and its status and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "velmora_jobs/records/translation_segment.h"

namespace velmora::jobs {

struct VelmoraTranslationFile {
  std::string id;              // translation_file_id(source_file_id, target_lang)
  std::string source_file_id;
  std::string target_lang;
  std::string status;          // "untranslated", "translating", "translated" or "failed"
  std::uint64_t segment_count = 0;      // PDF: pages
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;
  std::string updated_at;                  // unix ms text
  std::optional<std::string> exported_at;  // none before the first export, and after a rebuild

  bool operator==(const VelmoraTranslationFile&) const = default;
};

// The slug of an id part: ASCII digits and letters kept (letters lowered), every other scalar
// value one "-", "-" trimmed at both ends, "item" when nothing is left.
std::string translation_file_slug(std::string_view text);
// "tr-" + slug(source_file_id) + "-" + slug(target_lang); e.g. tr-file-1-zh-cn.
std::string translation_file_id(std::string_view source_file_id, std::string_view target_lang);

struct TranslationCounts {
  std::uint64_t segment_count = 0;
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;
  std::string status;

  bool operator==(const TranslationCounts&) const = default;
};

// From the entries: counted are those not "skipped"; completed "done" or "edited"; failed
// "failed". Status "translating" when any entry is, else "failed" when any failed, else
// "translated" when every counted entry is completed (and there is one), else "untranslated".
TranslationCounts translation_counts_from_segments(std::span<const TranslationSegment> segments);
// From a PDF's page state: "translated" when there are pages and the translated ones reach
// their number, else "failed" when any page failed, else "untranslated".
TranslationCounts translation_counts_from_pages(std::uint64_t source_page_count, std::uint64_t translated_pages,
                                                std::uint64_t failed_pages);
// Sets status and the three counts.
void apply_translation_counts(VelmoraTranslationFile& file, const TranslationCounts& counts);
// The rebuild after the entries were saved: counts and status from `segments`, the id again
// from the record's source file id and language, `updated_at`, and no export time.
void rebuild_translation_file(VelmoraTranslationFile& file, std::span<const TranslationSegment> segments,
                              std::string updated_at);

// File text. One record at the reader's position, or the whole text as one record.
std::expected<VelmoraTranslationFile, std::string> deserialize_translation_file(json::TextReader& reader);
std::expected<VelmoraTranslationFile, std::string> deserialize_translation_file(std::string_view text);
// The whole text of translation_files.json (a JSON array).
std::expected<std::vector<VelmoraTranslationFile>, std::string> deserialize_translation_files(std::string_view text);

// Writers: pretty in translation_files.json, compact in command results.
void serialize_translation_file(json::Writer& writer, const VelmoraTranslationFile& file);
void serialize_translation_file(std::string& out, const VelmoraTranslationFile& file, json::Style style);
void serialize_translation_files(std::string& out, std::span<const VelmoraTranslationFile> files, json::Style style);

// The key's position, 0 (`id`) to 8 (`exportedAt`), or none for a key to skip.
std::optional<std::size_t> translation_file_field_index(std::string_view key);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::VelmoraTranslationFile> {
  using T = velmora::jobs::VelmoraTranslationFile;
  static constexpr std::string_view name = "VelmoraTranslationFile";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("sourceFileId", &T::source_file_id), required("targetLang", &T::target_lang),
      required("status", &T::status), required("segmentCount", &T::segment_count),
      required("completedSegments", &T::completed_segments), required("failedSegments", &T::failed_segments),
      required("updatedAt", &T::updated_at), optional("exportedAt", &T::exported_at));
};
