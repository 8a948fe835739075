/*
 * Runs one page window through an EngineWindow and returns its outcome or its first error. The
 * window is prepared, then pumped while units are being translated, then drained; a failure in one
 * step skips the later ones and goes through give_up. Afterwards the job's prepare cache on disk
 * is brought back under its bound, whether the call succeeded or not.
 */
#include "pdf_runs/engine_call.h"

#include <fmt/format.h>

#include "commands/process_log.h"
#include "pdf_runs/engine_window.h"

namespace velmora::pdf_runs {

namespace {

namespace fs = std::filesystem;

// The job's prepare cache cleared once it holds more than its bound; links are not followed.
void bound_prepare_cache(const fs::path& source_pdf, const platform::Environment& env) {
  const fs::path cache = source_pdf.parent_path() / "pdf-prepare-cache";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a cache path that is a link is left alone, as is
  // a missing one.
  if (!fs::is_directory(fs::symlink_status(cache, ec))) return;
  std::uint64_t bytes = 0;
  for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // is_regular_file follows links, so the separate is_symlink test is what keeps linked files
    // out of the sum.
    if (it->is_regular_file(e) && !it->is_symlink(e)) bytes += it->file_size(e);
    // Going over the bound once is enough to decide, so the rest of the tree need not be walked.
    if (bytes > kMaxPrepareCacheBytes) break;
  }
  if (bytes <= kMaxPrepareCacheBytes) return;
  commands::log_line(
      fmt::format("[pdf-engine] prepare cache over {} MiB, cleared: {}", kMaxPrepareCacheBytes >> 20, cache.string()));
  (void)env.remove_all(cache);
}

}  // namespace

std::map<std::uint32_t, std::vector<std::string>> build_unit_ids_by_page(
    const std::vector<std::uint32_t>& window_pages, const std::vector<pdf_pages::PdfTranslationUnit>& units) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  // Indexing creates the empty entry. Pages 3 and 4 with units a and b on page 3 give {3: [a, b],
  // 4: []}, and page 4 can then be rendered at once.
  for (std::uint32_t page : window_pages) out[page];
  for (const pdf_pages::PdfTranslationUnit& unit : units) out[unit.page_number].push_back(unit.unit_id);
  return out;
}

std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError> invoke_pdf_engine_window(
    commands::AppHandle& app, PdfEngineCallRequest request, const std::filesystem::path& source_pdf,
    const std::filesystem::path& output_dir, const pdf_pages::CancelSignalReceiver& cancel,
    const PageResultCallback& on_page) {
  // The lambda's scope ends the window's life before the cache is measured and perhaps removed.
  std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError> result = [&] {
    EngineWindow window(app, std::move(request), source_pdf, output_dir, cancel, on_page);
    std::expected<void, pdf_pages::PdfJobError> ran = window.prepare();
    if (ran) ran = window.pump();
    if (ran) ran = window.drain();
    if (!ran)
      return std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError>(std::unexpect,
                                                                         window.give_up(std::move(ran).error()));
    return std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError>(window.outcome());
  }();
  bound_prepare_cache(source_pdf, app.environment());
  return result;
}

}  // namespace velmora::pdf_runs
