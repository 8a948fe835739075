/*
 * Parses JSON values from worker event lines into optional records through one shared template, so
 * the readers differ only in the type they name.
 */
#include "pdf_pages/worker_exchange.h"

namespace velmora::pdf_pages {

namespace {

// Null (none) or one T, read by its table; only white space may follow.
template <class T>
std::expected<std::optional<T>, std::string> read_nullable(std::string_view text) {
  // Callers test two layers: the outer one holds a parse error, the inner one is empty for null.
  return json::read_text<std::optional<T>>(text);
}

}  // namespace

std::expected<std::optional<PreparedPdfRun>, std::string> deserialize_prepared_pdf_run(std::string_view text) {
  return read_nullable<PreparedPdfRun>(text);
}

std::expected<std::optional<std::vector<PdfTranslationUnit>>, std::string> deserialize_pdf_translation_units(
    std::string_view text) {
  // An empty list is a present value without units, distinct from null.
  return read_nullable<std::vector<PdfTranslationUnit>>(text);
}

std::expected<std::optional<PdfPrepareTimings>, std::string> deserialize_pdf_prepare_timings(std::string_view text) {
  return read_nullable<PdfPrepareTimings>(text);
}

std::expected<std::optional<PdfPageResult>, std::string> deserialize_pdf_page_result(std::string_view text) {
  return read_nullable<PdfPageResult>(text);
}

}  // namespace velmora::pdf_pages
