// document.h: VelmoraDocument, the content of one job (document.json), with its source files
// (VelmoraSourceFile, also copied into the job summary) and the blocks cut from them
// (VelmoraBlock). Read only from file text; written pretty in files, compact in results.
// Also here: a source file's counts and status, and the default file of a document without files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/shared_value.h"
#include "platform/json/string_list.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/records/translation_file.h"

namespace velmora::jobs {

inline constexpr std::uint32_t kSchemaVersion = 1;

// The text "untranslated": an absent translationStatus, and the status of a new file.
constexpr std::string_view default_translation_status() { return kStatusUntranslated; }

struct VelmoraSourceFile {
  std::string id;             // "file-1", "file-<n>"
  std::string filename;
  std::string relative_path;  // "/"-joined below a project folder; else the filename
  std::string format;         // "txt", "markdown" or "pdf"
  std::optional<std::string> source_lang;  // none: the document's applies
  std::optional<std::string> target_lang;  // none: the document's applies
  std::string translation_status{default_translation_status()};
  std::uint64_t segment_count = 0;
  std::uint64_t completed_segments = 0;
  std::uint64_t failed_segments = 0;
  std::uint64_t translating_segments = 0;
  json::StringList block_ids;

  bool operator==(const VelmoraSourceFile&) const = default;
};

struct VelmoraBlock {
  std::string id;                       // "<prefix>-block-<n>"
  std::optional<std::string> file_id;   // none: "file-1"
  std::string type;  // "paragraph", "heading", "list_item", "blockquote", "table_row", "code", "metadata"
  std::string source_text;
  std::optional<std::string> translated_text;
  bool should_translate = false;
  std::uint64_t order = 0;  // position in the block list, from 1
  std::optional<std::string> path;  // "blocks.<order>"
  std::optional<json::SharedValue> style;  // never null: null reads as none
  std::string status;  // "pending", "skipped", "translating", "done", "failed"

  bool operator==(const VelmoraBlock&) const = default;
};

struct VelmoraDocument {
  std::uint32_t schema_version = kSchemaVersion;
  std::string id;  // "document-<job id>"
  std::string filename;
  std::string format;  // "txt", "markdown" or "pdf"
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::vector<VelmoraSourceFile> files;  // defaulted: empty
  std::vector<VelmoraBlock> blocks;
  std::optional<std::string> extraction_status;  // "done" when made; may be cut off the array form

  bool operator==(const VelmoraDocument&) const = default;
};

// A file's counts from the job's segments: counted segments of that file (is_counted_segment;
// none counting as "file-1"); completed "done"/"edited", failed "failed", translating
// "translating". Status "translating" when any is translating, else "failed" when any failed,
// else "translated" when there are counted segments and all are completed, else "untranslated".
void count_source_file_from_segments(VelmoraSourceFile& file, std::span<const Segment> segments);
// A file's counts from its translation file: status and the three counts copied,
// translating_segments 1 when the status is "translating", else 0.
void count_source_file_from_translation_file(VelmoraSourceFile& file, const VelmoraTranslationFile& translation);
// The file the job store works with when `files` is empty: "file-1", named after the document,
// its format and languages, "untranslated", every block's id, counts 0.
VelmoraSourceFile default_source_file(const VelmoraDocument& document);

// File text: the whole text of document.json; or one file or block at the reader's position.
std::expected<VelmoraDocument, std::string> deserialize_document(std::string_view text);
std::expected<VelmoraDocument, std::string> deserialize_document(json::TextReader& reader);
std::expected<VelmoraSourceFile, std::string> deserialize_source_file(json::TextReader& reader);
std::expected<VelmoraSourceFile, std::string> deserialize_source_file(std::string_view text);
std::expected<VelmoraBlock, std::string> deserialize_block(json::TextReader& reader);
std::expected<VelmoraBlock, std::string> deserialize_block(std::string_view text);

// Writers: at the writer's nesting level (in its form), or appended as a whole text.
void serialize_document(json::Writer& writer, const VelmoraDocument& document);
void serialize_document(std::string& out, const VelmoraDocument& document, json::Style style);
// The same text handed to `put` in pieces (json::Writer::put_pieces), never held whole.
void serialize_document_pieces(const VelmoraDocument& document, json::Style style,
                               const std::function<void(std::string_view)>& put);
void serialize_source_file(json::Writer& writer, const VelmoraSourceFile& file);
void serialize_source_file(std::string& out, const VelmoraSourceFile& file, json::Style style);
void serialize_block(json::Writer& writer, const VelmoraBlock& block);
void serialize_block(std::string& out, const VelmoraBlock& block, json::Style style);

// The key's position in its table (0 to 8, 0 to 11, 0 to 9), or none for a key to skip.
std::optional<std::size_t> document_field_index(std::string_view key);
std::optional<std::size_t> source_file_field_index(std::string_view key);
std::optional<std::size_t> block_field_index(std::string_view key);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::VelmoraSourceFile> {
  using T = velmora::jobs::VelmoraSourceFile;
  static constexpr std::string_view name = "VelmoraSourceFile";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("filename", &T::filename), required("relativePath", &T::relative_path),
      required("format", &T::format), optional("sourceLang", &T::source_lang), optional("targetLang", &T::target_lang),
      defaulted("translationStatus", &T::translation_status), defaulted("segmentCount", &T::segment_count),
      defaulted("completedSegments", &T::completed_segments), defaulted("failedSegments", &T::failed_segments),
      defaulted("translatingSegments", &T::translating_segments), required("blockIds", &T::block_ids));
};

template <>
struct velmora::json::RecordTraits<velmora::jobs::VelmoraBlock> {
  using T = velmora::jobs::VelmoraBlock;
  static constexpr std::string_view name = "VelmoraBlock";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), optional("fileId", &T::file_id), required("type", &T::type),
                      required("sourceText", &T::source_text), optional("translatedText", &T::translated_text),
                      required("shouldTranslate", &T::should_translate), required("order", &T::order),
                      optional("path", &T::path), optional("style", &T::style), required("status", &T::status));
};

template <>
struct velmora::json::RecordTraits<velmora::jobs::VelmoraDocument> {
  using T = velmora::jobs::VelmoraDocument;
  static constexpr std::string_view name = "VelmoraDocument";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("id", &T::id), required("filename", &T::filename),
      required("format", &T::format), optional("sourceLang", &T::source_lang), required("targetLang", &T::target_lang),
      defaulted("files", &T::files), required("blocks", &T::blocks),
      optional_defaulted("extractionStatus", &T::extraction_status));
};
