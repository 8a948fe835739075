// worker_exchange.h: the records the PDF engine worker hands back inside its event lines: the
// prepared page window, its text units, the prepare timings and one page's render result.
//
// Reading is strict (json/record.h): keys matched exactly, unknown keys skipped, a repeated key,
// a missing required key or a value of the wrong type (12.0 or -1 for an unsigned count) fails
// the whole record, and with it the whole worker line. The engine inside the installed pack
// writes these; this reader is the only contract it has to meet.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pdf_pages/statuses.h"
#include "platform/json/record.h"

namespace velmora::pdf_pages {

struct PreparedPdfRun {
  std::string prepared_run_id;
  std::uint32_t source_page_count = 0;
  std::vector<std::uint32_t> pages;  // in the worker's order; may be empty
  std::uint32_t unit_count = 0;
  std::uint64_t source_chars = 0;

  bool operator==(const PreparedPdfRun&) const = default;
};

struct PdfTranslationUnit {
  std::string unit_id;
  std::uint32_t page_number = 0;
  std::uint32_t order_on_page = 0;
  std::string source_text;
  std::uint64_t source_chars = 0;
  std::string kind;  // the engine's classification, carried as given
  bool requires_translation = false;

  bool operator==(const PdfTranslationUnit&) const = default;
};

// Milliseconds. A window served from the worker's memory has total == cacheReset, others 0.
struct PdfPrepareTimings {
  std::uint64_t total = 0;
  std::uint64_t font_assets = 0;
  std::uint64_t prepare_document = 0;
  std::uint64_t layout = 0;
  std::uint64_t unit_collection = 0;
  std::uint64_t other = 0;
  std::uint64_t cache_reset = 0;

  bool operator==(const PdfPrepareTimings&) const = default;
};

struct PdfPageResult {
  std::uint32_t page_number = 0;
  Recorded<PageResultStatus> status;  // any text reads; the commit refuses an unknown one
  std::optional<std::string> artifact_path;
  std::uint32_t source_unit_count = 0;
  std::uint32_t translated_unit_count = 0;
  std::uint64_t source_chars = 0;
  std::uint64_t translated_chars = 0;
  std::uint32_t fallback_unit_count = 0;  // absent reads 0; null is refused
  std::uint32_t empty_translation_count = 0;
  std::uint32_t placeholder_mismatch_count = 0;
  std::optional<std::uint64_t> artifact_bytes;
  std::optional<std::string> error;
  // With status "no_text", why the page has nothing to translate: "images" (no text on it) or
  // "unreachable" (text the engine cannot take out, such as inside form XObjects). Any other
  // text is carried as it is; absent from older engines.
  std::optional<std::string> no_text_reason;
  // Set where the page is no translated page whatever its status says, and why: "text-not-found"
  // (most of its text layer is in no unit), "units-fell-back" (most of what it had to translate
  // kept its source), "unreachable-text" (its text is painted from form objects); the engine's
  // own words on it in untranslated_detail. Absent from older engines.
  std::optional<std::string> untranslated_reason;
  std::optional<std::string> untranslated_detail;

  bool operator==(const PdfPageResult&) const = default;
};

// Each reader takes the whole value found under its key: null gives none, the record's form
// gives the record, anything else (or a broken record) the reader's message.
[[nodiscard]] std::expected<std::optional<PreparedPdfRun>, std::string> deserialize_prepared_pdf_run(
    std::string_view text);
[[nodiscard]] std::expected<std::optional<std::vector<PdfTranslationUnit>>, std::string>
deserialize_pdf_translation_units(std::string_view text);
[[nodiscard]] std::expected<std::optional<PdfPrepareTimings>, std::string> deserialize_pdf_prepare_timings(
    std::string_view text);
[[nodiscard]] std::expected<std::optional<PdfPageResult>, std::string> deserialize_pdf_page_result(
    std::string_view text);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PreparedPdfRun> {
  using T = velmora::pdf_pages::PreparedPdfRun;
  static constexpr std::string_view name = "PreparedPdfRun";
  static constexpr auto fields = std::make_tuple(
      required("preparedRunId", &T::prepared_run_id), required("sourcePageCount", &T::source_page_count),
      required("pages", &T::pages), required("unitCount", &T::unit_count), required("sourceChars", &T::source_chars));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfTranslationUnit> {
  using T = velmora::pdf_pages::PdfTranslationUnit;
  static constexpr std::string_view name = "PdfTranslationUnit";
  static constexpr auto fields =
      std::make_tuple(required("unitId", &T::unit_id), required("pageNumber", &T::page_number),
                      required("orderOnPage", &T::order_on_page), required("sourceText", &T::source_text),
                      required("sourceChars", &T::source_chars), required("kind", &T::kind),
                      required("requiresTranslation", &T::requires_translation));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfPrepareTimings> {
  using T = velmora::pdf_pages::PdfPrepareTimings;
  static constexpr std::string_view name = "PdfPrepareTimings";
  static constexpr auto fields =
      std::make_tuple(required("total", &T::total), required("fontAssets", &T::font_assets),
                      required("prepareDocument", &T::prepare_document), required("layout", &T::layout),
                      required("unitCollection", &T::unit_collection), required("other", &T::other),
                      required("cacheReset", &T::cache_reset));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfPageResult> {
  using T = velmora::pdf_pages::PdfPageResult;
  static constexpr std::string_view name = "PdfPageResult";
  static constexpr auto fields = std::make_tuple(
      required("pageNumber", &T::page_number), required("status", &T::status),
      optional("artifactPath", &T::artifact_path), required("sourceUnitCount", &T::source_unit_count),
      required("translatedUnitCount", &T::translated_unit_count), required("sourceChars", &T::source_chars),
      required("translatedChars", &T::translated_chars), defaulted("fallbackUnitCount", &T::fallback_unit_count),
      required("emptyTranslationCount", &T::empty_translation_count),
      required("placeholderMismatchCount", &T::placeholder_mismatch_count),
      optional("artifactBytes", &T::artifact_bytes), optional("error", &T::error),
      optional("noTextReason", &T::no_text_reason), optional("untranslatedReason", &T::untranslated_reason),
      optional("untranslatedDetail", &T::untranslated_detail));
};
