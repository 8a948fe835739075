#include "pdf_runs/engine_call.h"

#include "pdf_runs/engine_window.h"

namespace velmora::pdf_runs {

std::map<std::uint32_t, std::vector<std::string>> build_unit_ids_by_page(
    const std::vector<std::uint32_t>& window_pages, const std::vector<pdf_pages::PdfTranslationUnit>& units) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  for (std::uint32_t page : window_pages) out[page];
  for (const pdf_pages::PdfTranslationUnit& unit : units) out[unit.page_number].push_back(unit.unit_id);
  return out;
}

std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError> invoke_pdf_engine_window(
    commands::AppHandle& app, PdfEngineCallRequest request, const std::filesystem::path& source_pdf,
    const std::filesystem::path& output_dir, const pdf_pages::CancelSignalReceiver& cancel,
    const PageResultCallback& on_page) {
  EngineWindow window(app, std::move(request), source_pdf, output_dir, cancel, on_page);
  std::expected<void, pdf_pages::PdfJobError> ran = window.prepare();
  if (ran) ran = window.pump();
  if (ran) ran = window.drain();
  if (!ran) return std::unexpected(window.give_up(std::move(ran).error()));
  return window.outcome();
}

}  // namespace velmora::pdf_runs
