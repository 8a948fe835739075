#include "pdf_runs/pdf_run.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "pdf_runs/engine_call.h"
#include "pdf_runs/page_results.h"
#include "pdf_runs/pdf2zh_invoke.h"
#include "pdf_runs/run_journal.h"
#include "pdf_runs/run_provider.h"
#include "pdf_runs/run_slot.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/progress.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/run_profile.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/runtime.h"
#include "pdf_pages/snapshot.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_work.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kForcedWithoutRequest =
    "PDF 重翻没有向翻译模型发送任何文本，已拒绝复用旧译文。请确认该页包含可提取文本后再试。";
constexpr std::string_view kNoResultForPage = "PDF 批次未生成译文页。";
constexpr std::string_view kCancelledText = "已取消 PDF 翻译。";
// A run whose every page had nothing to translate did no translation: it does not end
// "completed", and a run that did translate names the pages it could not.
constexpr std::string_view kNothingToTranslate =
    "所选页面没有需要翻译的文本（只有图像、代码，或无法提取的文字），没有生成译文。";
constexpr std::string_view kNothingTranslated =
    "所选页面没有任何文本被译出（文字无法从页面取出，或译文无法使用），页面保留原文。";
constexpr std::string_view kPagesWithoutText = "译文 PDF 页面已生成；第 {} 页没有需要翻译的文本（只有图像、代码，或无法提取的文字）。";

std::string chunk_dir_name(std::uint64_t index) { return fmt::format("chunk-{:04}", index); }

// Removes `dir` when it exists, then creates it with its parents inside the job's folder.
std::expected<void, std::string> fresh_dir(const fs::path& job_dir, const fs::path& dir,
                                           std::string_view clean_failure, std::string_view create_failure) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(std::string(clean_failure) + ec.message());
  }
  ec = jobs::create_job_subfolders(job_dir, dir);
  if (ec) return std::unexpected(std::string(create_failure) + ec.message());
  return {};
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// "1-3、5": ascending pages as ranges.
std::string page_ranges(const std::vector<std::uint32_t>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    if (!out.empty()) out += "、";
    out += j == i ? std::to_string(pages[i]) : fmt::format("{}-{}", pages[i], pages[j]);
    i = j + 1;
  }
  return out;
}

// The pages among `pages` that the state records as having nothing to translate.
std::vector<std::uint32_t> pages_without_text(const pdf_pages::PdfPageTranslationState& state,
                                              const std::vector<std::uint32_t>& pages) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t page : pages) {
    const pdf_pages::PdfPageTranslation* record = pdf_pages::find_page(state, page);
    if (record && record->status == "translated" && record->result_kind == "no_text") out.push_back(page);
  }
  return out;
}

std::string mode_of(bool force, std::size_t selected, std::uint32_t page_count) {
  if (!force) return "continue";
  return selected == page_count ? "retranslate-all" : "retranslate-selected";
}

// Repair and recompression load, change and save the same file under this lock.
std::expected<void, std::string> save_page_state_locked(const fs::path& job_dir, const pdf_pages::PdfPageTranslationState& state) {
  auto lock = pdf_pages::lock_page_state(job_dir, state.target_lang);
  return pdf_pages::save_pdf_page_state(job_dir, state);
}

std::uint32_t count_status(const pdf_pages::PdfPageTranslationState& state, std::string_view status) {
  std::uint32_t n = 0;
  for (const pdf_pages::PdfPageTranslation& p : state.pages) n += p.status == status ? 1 : 0;
  return n;
}

}  // namespace

bool page_is_done(const pdf_pages::PdfPageTranslation& page) {
  return page.status == "translated" && (page.translated_pdf_path || page.result_kind == "no_text");
}

std::vector<std::uint32_t> pages_to_process(const std::vector<std::uint32_t>& selected, bool force,
                                            const pdf_pages::PdfPageTranslationState& state) {
  if (force) return selected;
  std::vector<std::uint32_t> out;
  for (std::uint32_t page : selected) {
    const pdf_pages::PdfPageTranslation* record = pdf_pages::find_page(state, page);
    if (!record || !page_is_done(*record)) out.push_back(page);
  }
  return out;
}

void emit_pdf_page_progress(app::AppHandle& app, std::string_view job_id, std::string_view target_lang,
                            std::string_view run_id, std::uint32_t page_number, std::string_view status) {
  (void)app.emit_json(pdf_pages::kPdfPageProgressEvent,
                      pdf_pages::serialize_pdf_page_progress(pdf_pages::PdfPageProgress{std::string(job_id), std::string(target_lang),
                                                                                        std::string(run_id), page_number, std::string(status),
                                                                                        std::nullopt, std::nullopt, std::nullopt}));
}

std::expected<pdf_pages::PdfPageTranslationState, std::string> run_pdf_translation(
    app::AppHandle& app, pdf_pages::PdfTranslationCancelState& slot, const PdfTranslationRequest& req) {
  // Preparation: nothing is written before the slot is taken but the repair and the folder.
  VELMORA_TRY_ASSIGN(const auto jobs_dir, jobs::resolve_jobs_dir(app));
  VELMORA_TRY_ASSIGN(const fs::path job_dir, jobs::resolve_job_dir(jobs_dir, req.job_id));
  // Destroyed after the work claim below, so the slot is freed on every way out, and only once
  // the claim has ended.
  std::optional<PdfRunSlotLease> lease;
  // Held until the last write: deleting the job or resetting the data ends the run through it
  // (also before the run holds the slot) and waits for it.
  const jobs::JobWorkClaim work(job_dir, [slot_ptr = &slot, job_id = req.job_id] {
    // Nothing to stop when no run of this job holds the slot yet.
    (void)slot_ptr->cancel_job_run(job_id);
  });
  // A selection that will be refused writes nothing, not even the repair's refresh.
  if (auto count = pdf_pages::pdfium_page_count(app, job_dir / "source.pdf")) {
    VELMORA_TRY(pdf_pages::parse_page_selection(req.page_selection, *count));
  }
  // A failed repair leaves the files as they were; the loads below report what is wrong.
  (void)pdf_pages::repair_velmora_pdf_job(app, req.job_id, slot.session_id());
  VELMORA_TRY_ASSIGN(const auto bundle, jobs::load_job_bundle(jobs_dir, req.job_id));
  if (bundle.document.format != "pdf") return std::unexpected("当前文档不是 PDF，无法按页翻译。");
  VELMORA_TRY_ASSIGN(const auto source_pdf, jobs::job_source_pdf_path(jobs_dir, req.job_id));
  auto page_count = pdf_pages::pdfium_page_count(app, source_pdf);
  if (!page_count) return std::unexpected(pdf_pages::pdf_job_error_message(page_count.error()));
  VELMORA_TRY_ASSIGN(const auto selected, pdf_pages::parse_page_selection(req.page_selection, *page_count));
  if (std::error_code ec =
          jobs::create_job_subfolders(job_dir, job_dir / pdf_pages::kTranslatedPagesDirName / pdf_pages::sanitize_lang_key(req.target_lang))) {
    return std::unexpected("无法创建 PDF 页译文目录: " + ec.message());
  }
  VELMORA_TRY_ASSIGN(pdf_pages::PdfPageTranslationState state,
                     pdf_pages::load_pdf_page_state(job_dir, *page_count, req.target_lang));

  std::optional<std::string> source_lang = normalize_auto_source_lang(req.source_lang);
  if (!source_lang && !bundle.document.files.empty()) source_lang = bundle.document.files.front().source_lang;
  const std::string run_source_lang = default_source_lang(std::move(source_lang));

  const std::string base_url(unicode::trim(req.rwkv_base_url));
  if (base_url.empty()) return std::unexpected("PDF 翻译需要配置 API 地址。请先启动本地运行时或配置远程 API。");
  const std::uint64_t timeout_ms = req.timeout_ms.value_or(120000);
  const std::string endpoint = req.provider_endpoint ? std::string(unicode::trim(*req.provider_endpoint)) : "";
  const PdfRunProvider provider = resolve_pdf_run_provider(base_url, req.provider_id, endpoint,
                                                           req.provider_internal_token, req.provider_body_password,
                                                           timeout_ms);
  const std::string mode = mode_of(req.force, selected.size(), *page_count);
  const std::vector<std::uint32_t> pages = pages_to_process(selected, req.force, state);
  const std::uint64_t chunk_size = pdf_page_chunk_size_for_run(provider, pages.size());
  const std::uint32_t total = static_cast<std::uint32_t>(pages.size());

  const RunJournal journal{job_dir, req.job_id, req.target_lang};
  {
    json::Value d = json::Object{};
    d.set("pageSelection", req.page_selection);
    d.set("sourcePageCount", *page_count);
    d.set("selectedPageCount", static_cast<std::uint64_t>(selected.size()));
    d.set("pagesToProcess", static_cast<std::uint64_t>(pages.size()));
    d.set("force", req.force);
    d.set("mode", mode);
    d.set("providerId", req.provider_id.value_or("default"));
    d.set("sourceLang", run_source_lang);
    journal.write("translation.requested", std::nullopt, std::nullopt, std::move(d));
  }
  if (pages.empty()) {
    json::Value d = json::Object{};
    d.set("reason", "all-requested-pages-already-translated");
    d.set("pageSelection", req.page_selection);
    d.set("selectedPageCount", static_cast<std::uint64_t>(selected.size()));
    journal.write("translation.skipped", std::nullopt, std::nullopt, std::move(d));
    pdf_pages::compress_page_artifacts(app, req.job_id, req.target_lang, *page_count, std::nullopt);
    if (!selected.empty() && pages_without_text(state, selected).size() == selected.size()) {
      return std::unexpected(std::string(kNothingToTranslate));
    }
    return state;
  }

  // Start.
  const auto started = std::chrono::steady_clock::now();
  const std::string run_id = "run-pdf-" + jobs::now_millis_string();
  const std::string run_key = pdf_pages::pdf_run_key(req.job_id, req.target_lang);
  lease = try_begin_pdf_run(slot, run_key, run_id);
  if (!lease) return std::unexpected("已有 PDF 翻译正在进行，请先停止当前翻译。");
  // From here on, a run whose job is being deleted (or whose data is being reset) writes
  // nothing more into the job's folder: it ends as cancelled at once, so the deletion that
  // asked it to stop waits only for a write in progress, and no write meets a folder that has
  // gone.
  if (work.stop_requested()) return std::unexpected(std::string(kCancelledText));

  pdf_pages::PdfTranslationRun run = pdf_pages::new_pdf_translation_run(run_id, req.job_id, req.target_lang, mode, pages, slot.session_id());
  VELMORA_TRY(pdf_pages::save_pdf_run(job_dir, run));
  {
    json::Value d = json::Object{};
    d.set("mode", mode);
    d.set("requestedPages", page_list_value(pages));
    d.set("requestedPageCount", static_cast<std::uint64_t>(pages.size()));
    d.set("chunkSize", chunk_size);
    d.set("ownerSessionId", slot.session_id());
    journal.write("run.started", run_id, std::nullopt, std::move(d));
  }
  pdf_pages::PdfTranslationProfile profile = pdf_pages::new_pdf_translation_profile(run_id, req.job_id, run_source_lang, req.target_lang,
                                                                                    req.page_selection, total, jobs::now_millis_string());
  pdf_pages::PdfRequestStats stats;
  // A forced run leaves the pages' earlier files in place: each is replaced only by its new
  // page's commit, and a page that fails or is not reached keeps it.
  emit_run_progress(app, req.job_id, "warmup", 0, "正在准备翻译引擎…", total);
  const fs::path run_dir = job_dir / ".tmp" / "pdf-runs" / run_id;
  VELMORA_TRY(fresh_dir(job_dir, run_dir, "无法清理旧 PDF run 临时目录: ", "无法创建 PDF run 临时目录: "));

  std::uint32_t completed_before = 0;
  std::optional<std::string> run_error;
  bool cancelled = false;
  std::atomic<std::uint32_t> committed_pages{0};
  std::atomic<std::uint64_t> translated_chars{0};
  const fs::path source_path = source_pdf;

  for (std::size_t begin = 0, chunk_index = 0; begin < pages.size(); begin += chunk_size, ++chunk_index) {
    if (work.stop_requested()) return std::unexpected(std::string(kCancelledText));
    if (lease->cancel_requested()) {
      cancelled = true;
      break;
    }
    const std::vector<std::uint32_t> chunk(pages.begin() + begin,
                                           pages.begin() + std::min<std::size_t>(pages.size(), begin + chunk_size));
    run.current_chunk = chunk;
    pdf_pages::touch_pdf_run_lease(run);
    VELMORA_TRY(pdf_pages::save_pdf_run(job_dir, run));
    const auto chunk_started = std::chrono::steady_clock::now();
    {
      json::Value d = json::Object{};
      d.set("chunkIndex", static_cast<std::uint64_t>(chunk_index));
      d.set("pages", page_list_value(chunk));
      d.set("pageCount", static_cast<std::uint64_t>(chunk.size()));
      d.set("completedBefore", completed_before);
      d.set("totalPagesToProcess", total);
      journal.write("chunk.started", run_id, std::nullopt, std::move(d));
    }
    for (std::uint32_t page : chunk) emit_pdf_page_progress(app, req.job_id, req.target_lang, run_id, page, "queued");
    const fs::path chunk_dir = run_dir / chunk_dir_name(chunk_index);
    VELMORA_TRY(fresh_dir(job_dir, chunk_dir, "无法清理 PDF 批次临时目录: ", "无法创建 PDF 批次临时目录: "));

    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    lease->set_waker(std::move(sender));
    RejectionHolder rejection;
    PdfPageResultContext context{app, job_dir, req.target_lang, run_id, req.job_id, state,
                                 committed_pages, translated_chars, rejection, total};
    PdfEngineCallRequest call{req.job_id, run_source_lang, req.target_lang, chunk, provider,
                              EngineProgressWindow{completed_before, static_cast<std::uint32_t>(chunk.size()), total}};
    auto outcome = invoke_pdf_engine_window(app, std::move(call), source_path, chunk_dir, receiver,
                                            [&context, &work](pdf_pages::PdfPageResult r) {
                                              if (!work.stop_requested()) handle_pdf_page_result(context, std::move(r));
                                            });
    lease->clear_waker();
    if (work.stop_requested()) return std::unexpected(std::string(kCancelledText));
    ++profile.invocation_count;

    auto chunk_details = [&] {
      json::Value d = json::Object{};
      d.set("chunkIndex", static_cast<std::uint64_t>(chunk_index));
      d.set("pages", page_list_value(chunk));
      return d;
    };
    if (!outcome && outcome.error().kind == pdf_pages::PdfJobError::Kind::Cancelled) {
      journal.write("chunk.cancelled", run_id, elapsed_ms_since(chunk_started), chunk_details());
      cancelled = true;
    } else if (!outcome) {
      run_error = pdf_pages::pdf_job_error_message(outcome.error());
      json::Value d = chunk_details();
      d.set("error", *run_error);
      journal.write("chunk.failed", run_id, elapsed_ms_since(chunk_started), std::move(d));
    } else {
      add_outcome_to_profile(profile, *outcome);
      journal.write("chunk.completed", run_id, elapsed_ms_since(chunk_started),
                    chunk_completed_details(chunk_index, chunk, *outcome));
      pdf_pages::merge_request_stats(stats, outcome->request_stats);
      platform::MutexLock guard(rejection.mutex);
      if (rejection.message) {
        run_error = *rejection.message;
      } else if (req.force && outcome->request_stats.request_count == 0) {
        run_error = std::string(kForcedWithoutRequest);
        for (std::uint32_t page : chunk) pdf_pages::clear_page_artifacts(job_dir, state, req.target_lang, page);
      }
    }

    const std::string failure = run_error ? *run_error : std::string(kNoResultForPage);
    for (std::uint32_t page : chunk) {
      const pdf_pages::PdfPageTranslation* record = pdf_pages::find_page(state, page);
      // Done by this run: a forced run's pages were done before it, by an earlier one.
      if (record && page_is_done(*record) && record->last_run_id == run_id) {
        pdf_pages::insert_sorted_page(run.completed_pages, page);
      } else if (cancelled && record && pdf_pages::holds_page_artifact(*record)) {
        // Not reached: the page keeps the file and the record it had.
        emit_pdf_page_progress(app, req.job_id, req.target_lang, run_id, page, record->status);
      } else if (cancelled) {
        pdf_pages::record_page_outcome(state, page, "pending", std::nullopt, std::nullopt, run_id);
        emit_pdf_page_progress(app, req.job_id, req.target_lang, run_id, page, "pending");
      } else if (record && record->status == "failed" && record->last_run_id == run_id && record->error &&
                 !record->error->empty()) {
        pdf_pages::insert_sorted_page(run.failed_pages, page);
        emit_pdf_page_progress(app, req.job_id, req.target_lang, run_id, page, "failed");
      } else {
        (void)pdf_pages::record_page_failure(job_dir, state, req.target_lang, page, failure, run_id);
        pdf_pages::insert_sorted_page(run.failed_pages, page);
        emit_pdf_page_progress(app, req.job_id, req.target_lang, run_id, page, "failed");
      }
    }
    VELMORA_TRY(save_page_state_locked(job_dir, state));
    run.current_chunk.clear();
    pdf_pages::touch_pdf_run_lease(run);
    if (cancelled) {
      pdf_pages::set_pdf_run_state(run, "paused");
      run.cancel_requested = false;
    } else if (run_error) {
      pdf_pages::set_pdf_run_state(run, "failed");
      run.last_error = run_error;
    }
    VELMORA_TRY(pdf_pages::save_pdf_run(job_dir, run));
    VELMORA_TRY(pdf_pages::sync_pdf_translation_file(app, req.job_id, req.target_lang, state));
    remove_quietly(chunk_dir);
    completed_before += static_cast<std::uint32_t>(chunk.size());
    if (cancelled || run_error) break;
  }

  // End.
  if (!run_error && !cancelled) {
    const std::vector<std::uint32_t> without_text = pages_without_text(state, pages);
    bool translated_any = false, fell_back = false;
    for (std::uint32_t page : pages) {
      const pdf_pages::PdfPageTranslation* record = pdf_pages::find_page(state, page);
      if (!record || record->last_run_id != run_id || record->status != "translated") continue;
      translated_any = translated_any || record->translated_chars.value_or(0) > 0;
      fell_back = fell_back || record->fallback_unit_count.value_or(0) > 0;
    }
    if (without_text.size() == pages.size()) {
      run_error = std::string(kNothingToTranslate);
    } else if (!translated_any && fell_back) {
      // Every unit kept its source: text the engine could not take out, or answers it could
      // not use.
      run_error = std::string(kNothingTranslated);
    } else if (!without_text.empty()) {
      emit_run_progress(app, req.job_id, "render", 100, fmt::format(fmt::runtime(kPagesWithoutText), page_ranges(without_text)),
                        total);
    }
  }
  remove_quietly(run_dir);
  profile.pages_translated = count_status(state, "translated");
  profile.pages_failed = count_status(state, "failed");
  VELMORA_TRY(pdf_pages::sync_pdf_translation_file(app, req.job_id, req.target_lang, state));
  run.current_chunk.clear();
  std::string_view profile_status;
  if (run_error) {
    pdf_pages::set_pdf_run_state(run, "failed");
    run.last_error = run_error;
    profile_status = "failed";
  } else if (cancelled) {
    pdf_pages::set_pdf_run_state(run, "paused");
    run.cancel_requested = false;
    profile_status = "cancelled";
  } else {
    pdf_pages::set_pdf_run_state(run, "completed");
    profile_status = "completed";
  }
  VELMORA_TRY(pdf_pages::save_pdf_run(job_dir, run));
  finish_pdf_run(started, job_dir, req.job_id, profile, profile_status, stats);
  if (run_error) return std::unexpected(*run_error);
  if (cancelled) return std::unexpected(std::string(kCancelledText));
  pdf_pages::compress_page_artifacts(app, req.job_id, req.target_lang, *page_count, run_id);
  return state;
}

}  // namespace velmora::pdf_runs
