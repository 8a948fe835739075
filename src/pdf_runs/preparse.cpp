/*
 * Prepares the first window of a page selection in the worker and answers with its cache result,
 * timings and unit count. run_pdf_preparse leaves at once while a translation holds the slot; else
 * it finds and checks the job, cuts the window, settles the source language and journals
 * "started". From then on each error return passes through one lambda that journals "failed", and
 * success journals "completed", so a started line gets its ending. Errors met before that line go
 * back to the caller as text and are not journalled here.
 */
#include "pdf_runs/preparse.h"

#include <chrono>

#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/worker_jobs.h"
#include "managed_pdf2zh/worker_render_pages.h"
#include "pdf_runs/engine_call.h"
#include "pdf_runs/pdf2zh_invoke.h"
#include "pdf_runs/run_journal.h"
#include "pdf_runs/run_provider.h"
#include "pdf_runs/run_slot.h"
#include "pdf_pages/cancel_signal.h"
#include "pdf_pages/diagnostics.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/pdfium_binding.h"
#include "platform/try.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_runs {
namespace {

// The defaults are the whole answer: the busy check returns a default-built one, and no journal
// line is written for it.
struct PreparseSkipped {
  std::string reason = "translation-active";
  std::string status = "skipped";
};

// `pages` holds the window, while `selected_page_count` counts the whole selection: 40 selected
// pages with a chunk size of 4 give 4 pages and a count of 40.
struct PreparseStarted {
  std::vector<std::uint32_t> pages;
  std::string provider_id;
  std::uint64_t selected_page_count = 0;
};

struct PreparseFailed {
  std::string error;
  std::vector<std::uint32_t> pages;
};

// The "completed" line's details; the answer adds how long it took and whether the cache had it.
struct PreparseCompleted {
  // Filled by a positional brace list in run_pdf_preparse, so a change of field order here must be
  // made there too.
  bool cache_hit = false;
  std::string cache_tier;
  std::vector<std::uint32_t> pages;
  pdf_pages::PdfPrepareTimings timings_ms;
  std::uint64_t unit_count = 0;
};

// Merged into a copy of the completed details, so these two keys reach the caller but not the
// journalled details, where the duration is a field of the line itself.
struct PreparseOutcome {
  std::uint64_t duration_ms = 0;
  std::string status;  // "cached" or "prepared"
};

}  // namespace
}  // namespace velmora::pdf_runs

// The specialisations have to leave velmora::pdf_runs, which does not enclose velmora::json, and
// must stand before the first to_value call that uses them.
template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PreparseSkipped> {
  using T = velmora::pdf_runs::PreparseSkipped;
  static constexpr std::string_view name = "PreparseSkipped";
  static constexpr auto fields = std::make_tuple(required("reason", &T::reason), required("status", &T::status));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PreparseStarted> {
  using T = velmora::pdf_runs::PreparseStarted;
  static constexpr std::string_view name = "PreparseStarted";
  static constexpr auto fields = std::make_tuple(required("pages", &T::pages), required("providerId", &T::provider_id),
                                                 required("selectedPageCount", &T::selected_page_count));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PreparseFailed> {
  using T = velmora::pdf_runs::PreparseFailed;
  static constexpr std::string_view name = "PreparseFailed";
  static constexpr auto fields = std::make_tuple(required("error", &T::error), required("pages", &T::pages));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PreparseCompleted> {
  using T = velmora::pdf_runs::PreparseCompleted;
  static constexpr std::string_view name = "PreparseCompleted";
  static constexpr auto fields = std::make_tuple(
      required("cacheHit", &T::cache_hit), required("cacheTier", &T::cache_tier), required("pages", &T::pages),
      required("timingsMs", &T::timings_ms), required("unitCount", &T::unit_count));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PreparseOutcome> {
  using T = velmora::pdf_runs::PreparseOutcome;
  static constexpr std::string_view name = "PreparseOutcome";
  static constexpr auto fields =
      std::make_tuple(required("durationMs", &T::duration_ms), required("status", &T::status));
};

namespace velmora::pdf_runs {
namespace {

// Builds a line of phase "preparse" with no run id, since no run exists yet. It returns nothing,
// so the caller's result does not depend on the append.
void journal(const platform::Environment& env, const std::filesystem::path& job_dir, std::string_view job_id,
             std::string_view target_lang, std::string_view event, std::optional<std::uint64_t> duration_ms,
             json::Value details) {
  pdf_pages::PdfTimelineEvent line = pdf_pages::with_timeline_target_lang(
      pdf_pages::new_pdf_timeline_event(job_id, "preparse", event, env), target_lang);
  line.duration_ms = duration_ms;
  pdf_pages::append_pdf_timeline_event(job_dir, pdf_pages::with_timeline_details(std::move(line), std::move(details)));
}

}  // namespace

std::vector<std::uint32_t> chunk_pdf_pages(const std::vector<std::uint32_t>& selected,
                                           const std::optional<std::string>& provider_id,
                                           const platform::Environment& env) {
  // A view into the caller's string, which outlives this call; it stays empty when no provider was
  // named.
  std::optional<std::string_view> id;
  if (provider_id) id = *provider_id;
  const std::uint64_t size = pdf_page_chunk_size(id, selected.size(), env);
  // The minimum keeps the end iterator inside the selection. With a chunk size of 4, pages 3, 5,
  // 8, 9, 12 give 3, 5, 8, 9, while a selection of two pages comes back whole and an empty one
  // stays empty.
  return {selected.begin(),
          selected.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(size, selected.size()))};
}

std::expected<json::Value, std::string> run_pdf_preparse(commands::AppHandle& app,
                                                         pdf_pages::PdfTranslationCancelState& slot,
                                                         std::string_view job_id, std::string_view page_selection,
                                                         std::string_view target_lang,
                                                         const std::optional<std::string>& provider_id,
                                                         const std::optional<std::string>& source_lang) {
  // A look at one moment, not a claim on the slot: a translation may still start while the steps
  // below are running.
  if (pdf_run_in_progress(slot)) { return json::to_value(PreparseSkipped{}); }
  VELMORA_TRY_ASSIGN(const pdf_pages::PdfJob located, pdf_pages::locate_pdf_job(app, job_id, target_lang));
  VELMORA_TRY_ASSIGN(const auto bundle, jobs::load_job_bundle(located.jobs_dir, job_id, jobs::app_store(app)));
  // Tested before source.pdf is looked up, so a job of another format gets this message and not a
  // file error.
  if (bundle.document.format != "pdf") return std::unexpected("当前文档不是 PDF，无法后台预解析。");
  VELMORA_TRY_ASSIGN(const std::filesystem::path source_pdf, jobs::job_file_path(located.job_dir, "source.pdf"));
  // The selection is parsed against this count, so the source must be opened first.
  auto page_count = pdf_pages::pdfium_page_count(app, source_pdf);
  if (!page_count) return std::unexpected(pdf_pages::pdf_job_error_message(page_count.error()));
  VELMORA_TRY_ASSIGN(const auto selected, pdf_pages::parse_page_selection(page_selection, *page_count));
  const std::vector<std::uint32_t> window = chunk_pdf_pages(selected, provider_id, app.environment());
  // The request's language wins if normalising leaves one, then the language of the bundle's first
  // file, and default_source_lang settles what is still empty. The cache key below takes this
  // settled value, so naming the file's own language and naming none lead to the same key
  // arguments.
  std::optional<std::string> lang = normalize_auto_source_lang(source_lang);
  if (!lang && !bundle.document.files.empty()) lang = bundle.document.files.front().source_lang;
  const std::string resolved_source = default_source_lang(std::move(lang));
  const std::filesystem::path& job_dir = located.job_dir;

  journal(app.environment(), job_dir, job_id, target_lang, "started", std::nullopt,
          json::to_value(PreparseStarted{window, provider_id.value_or("default"), selected.size()}));
  // The text is copied into the journal line before it is moved into the return value; swapping
  // the two would journal a moved-from string.
  auto failed = [&](const pdf_pages::PdfJobError& error) -> std::expected<json::Value, std::string> {
    std::string text = pdf_pages::pdf_job_error_message(error);
    journal(app.environment(), job_dir, job_id, target_lang, "failed", std::nullopt,
            json::to_value(PreparseFailed{text, window}));
    return std::unexpected(std::move(text));
  };

  // Checks the window's pages alone, so an oversized page later in the selection does not stop
  // this preparation.
  if (auto sized = pdf_pages::check_page_content_size(source_pdf, window); !sized) return failed(sized.error());
  // Kept until the prepare returns: dropping the sender would count as a cancel.
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  // Three cases end as runtime_not_ready: the paths cannot be resolved, the pack reports itself
  // not ready, or it has no layout model.
  auto pack = managed_pdf2zh::resolve_pdf2zh_paths(app);
  if (!pack) return failed(pdf_pages::PdfJobError::runtime_not_ready(pack.error()));
  if (!pack->ready) return failed(pdf_pages::PdfJobError::runtime_not_ready(pack->message));
  if (!pack->model) {
    return failed(
        pdf_pages::PdfJobError::runtime_not_ready("PDF 版面处理组件缺少内置 ONNX 版面模型，请更新 PDF 组件。"));
  }
  // Owned by this function, so a failure in the next steps also drops it on return.
  auto scratch = create_engine_scratch_dir(app);
  if (!scratch) return failed(scratch.error());
  // The provider is not an argument of the key; it counts only through the number of pages in the
  // window.
  auto key = build_prepare_cache_key(source_pdf, window, resolved_source, target_lang);
  if (!key) return failed(key.error());
  auto cache_dir = pdf_prepare_cache_dir(source_pdf, *key);
  if (!cache_dir) return failed(cache_dir.error());
  const std::string fingerprint = read_source_fingerprint(source_pdf);
  // Started after the checks and the key, so the duration covers building the job and the worker
  // call.
  const auto started = std::chrono::steady_clock::now();

  // The values are positional and several are paths, so a swapped pair could still compile; the
  // scratch path fills two places.
  json::Value job = build_prepare_job({*key, std::string(job_id), source_pdf, resolved_source, std::string(target_lang),
                                       *cache_dir, fingerprint, scratch->path(), window, scratch->path()});
  auto prepared = managed_pdf2zh::worker_prepare_pdf_window(
      app, std::move(job), [](std::string_view) {}, receiver);
  // Taken before the scratch folder is deleted, so the clean-up is not counted.
  const std::uint64_t duration_ms = elapsed_ms_since(started);
  { EngineScratchDir done = std::move(*scratch); }  // deleted now, whatever the outcome
  (void)sender;
  if (!prepared) return failed(managed_pdf2zh::expect_worker_page_result(prepared.error()));

  const json::Value details = json::to_value(PreparseCompleted{prepared->cache_hit, prepared->cache_tier, window,
                                                               prepared->timings_ms, prepared->units.size()});
  // A copy, because `details` is still needed unchanged for the journal. A cache hit after 12 ms
  // adds durationMs 12 and status "cached".
  json::Value answer = details;
  json::add_members(answer, PreparseOutcome{duration_ms, prepared->cache_hit ? "cached" : "prepared"});
  journal(app.environment(), job_dir, job_id, target_lang, "completed", duration_ms, details);
  return answer;
}

}  // namespace velmora::pdf_runs
