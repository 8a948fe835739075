// page_state.h: the per-language page state of a PDF job, pdf_pages.<language key>.json in
// the job folder: which pages are translated, where each page's single-page PDF lies and how
// its last attempt ended. Loading falls back to two older file names, migrates states of an
// older schema and normalises page records; nothing is held between calls and no lock is
// taken here (the callers decide who may load, change and save a job's state).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/command.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/statuses.h"
#include "platform/environment.h"
#include "platform/json/record.h"

namespace velmora::pdf_pages {

inline constexpr std::uint32_t kPageStateSchemaVersion = 2;

struct PdfPageTranslation {
  std::uint32_t page_number = 0;
  Recorded<PageStatus> status;
  std::optional<Recorded<PageResultKind>> result_kind;
  std::optional<std::string> translated_pdf_path;  // relative to the job folder, "/" separators
  std::optional<std::uint32_t> source_unit_count;
  std::optional<std::uint32_t> translated_unit_count;
  std::optional<std::uint32_t> fallback_unit_count;
  std::optional<std::uint64_t> source_chars;
  std::optional<std::uint64_t> translated_chars;
  std::optional<std::string> artifact_version;      // unix ms text
  std::optional<Recorded<ArtifactCompression>> artifact_compression;
  std::optional<std::uint64_t> artifact_bytes;
  std::optional<std::string> artifact_compression_error;
  std::optional<std::string> error;
  std::string updated_at;  // unix ms text
  std::optional<std::string> last_run_id;

  bool operator==(const PdfPageTranslation&) const = default;
};

struct PdfPageTranslationState {
  std::uint32_t schema_version = kPageStateSchemaVersion;
  std::uint32_t source_page_count = 0;
  std::string target_lang;  // as received, not the key
  std::vector<PdfPageTranslation> pages;

  bool operator==(const PdfPageTranslationState&) const = default;
};

struct PdfPageStateSummary {
  std::uint32_t source_page_count = 0;
  std::uint32_t translated_pages = 0;
  std::uint32_t failed_pages = 0;
  std::string status;  // translated, failed, untranslated
};

// "pdf_pages.<key>.json", and the two older names read when it is missing.
std::string page_state_file_name(const LangKey& lang);

// The state of `lang`: the first of pdf_pages.<key>.json,
// pdf_page_translations.<key>.json and pdf_page_translations.json that exists, normalised, with
// `page_count` as its source page count. A fresh state (no pages) when none exists, when the
// stored target language differs, or after migrating a state of schema 1 (which deletes the
// language's page folders, "pdf2zh-output" and the three state files). Fails only with the
// checked reader's message; never writes the state file.
std::expected<PdfPageTranslationState, std::string> load_pdf_page_state(const std::filesystem::path& job_dir,
                                                                        std::uint32_t page_count, const LangKey& lang,
                                                                        const platform::Environment& env);

// Writes a copy with schema 2 in which "queued" and "translating" pages are reset to
// "pending" into the file of `lang` (the state's own language); the caller's state is
// unchanged. The writer's message on failure.
std::expected<void, std::string> save_pdf_page_state(const std::filesystem::path& job_dir, const LangKey& lang,
                                                     const PdfPageTranslationState& state,
                                                     const platform::Environment& env);

// save_pdf_page_state unless the file holds those bytes already (or there is no file and no
// page, which loads as the same state). True when it wrote.
std::expected<bool, std::string> save_pdf_page_state_if_changed(const std::filesystem::path& job_dir,
                                                                const LangKey& lang,
                                                                const PdfPageTranslationState& state,
                                                                const platform::Environment& env);

// Failed and Translated are kept; every other status is stored as Pending. The page is changed in
// place, or appended and the list sorted by page number.
void record_page_outcome(PdfPageTranslationState& state, std::uint32_t page_number, PageStatus status,
                         std::optional<std::string> translated_pdf_path, std::optional<std::string> error,
                         std::optional<std::string_view> run_id, const platform::Environment& env);

// Replace the named fields of an existing page (none stores none); no page, no change.
void set_page_unit_stats(PdfPageTranslationState& state, std::uint32_t page_number,
                         std::optional<PageResultKind> result_kind, std::optional<std::uint32_t> source_unit_count,
                         std::optional<std::uint32_t> translated_unit_count,
                         std::optional<std::uint32_t> fallback_unit_count, std::optional<std::uint64_t> source_chars,
                         std::optional<std::uint64_t> translated_chars);
void set_page_artifact_compression(PdfPageTranslationState& state, std::uint32_t page_number,
                                   std::optional<ArtifactCompression> artifact_compression,
                                   std::optional<std::uint64_t> artifact_bytes,
                                   std::optional<std::string> artifact_compression_error);
void clear_page_artifact_compression(PdfPageTranslation& page);

// Back to "pending" with every result cleared; number, artifactVersion and lastRunId kept.
void reset_page(PdfPageTranslation& page, const platform::Environment& env);

PdfPageStateSummary summarize_pdf_page_state(const PdfPageTranslationState& state);

// The first page with that number, or null.
PdfPageTranslation* find_page(PdfPageTranslationState& state, std::uint32_t page_number);
const PdfPageTranslation* find_page(const PdfPageTranslationState& state, std::uint32_t page_number);

// File form (pretty) and command-result form (compact, "queued"/"translating" as they are):
// keys in stored order; the counts, artifactCompression, artifactBytes,
// artifactCompressionError and resultKind left out when none, the other optional texts null.
std::string serialize_pdf_page_state(const PdfPageTranslationState& state);
std::string serialize_pdf_page_state_compact(const PdfPageTranslationState& state);
void write_pdf_page_state(json::Writer& w, const PdfPageTranslationState& state);
std::expected<PdfPageTranslationState, std::string> deserialize_pdf_page_state(std::string_view text);

// The command result of translate_velmora_pdf_pages and get_velmora_pdf_page_status.
commands::Answer pdf_page_state_response(const PdfPageTranslationState& state);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfPageTranslation> {
  using T = velmora::pdf_pages::PdfPageTranslation;
  static constexpr std::string_view name = "PdfPageTranslation";
  static constexpr auto fields = std::make_tuple(
      required("pageNumber", &T::page_number), required("status", &T::status), optional("resultKind", &T::result_kind),
      optional("translatedPdfPath", &T::translated_pdf_path), optional("sourceUnitCount", &T::source_unit_count),
      optional("translatedUnitCount", &T::translated_unit_count),
      optional("fallbackUnitCount", &T::fallback_unit_count), optional("sourceChars", &T::source_chars),
      optional("translatedChars", &T::translated_chars), optional("artifactVersion", &T::artifact_version),
      optional("artifactCompression", &T::artifact_compression), optional("artifactBytes", &T::artifact_bytes),
      optional("artifactCompressionError", &T::artifact_compression_error), optional("error", &T::error),
      required("updatedAt", &T::updated_at), optional("lastRunId", &T::last_run_id));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfPageTranslationState> {
  using T = velmora::pdf_pages::PdfPageTranslationState;
  static constexpr std::string_view name = "PdfPageTranslationState";
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &T::schema_version), required("sourcePageCount", &T::source_page_count),
                      required("targetLang", &T::target_lang), required("pages", &T::pages));
};
