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
#include "platform/path_containment.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/progress.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/run_profile.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/pdfium_binding.h"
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
constexpr std::string_view kBusyText = "已有 PDF 翻译正在进行，请先停止当前翻译。";

// A run ended by a stop or a pause.
commands::CommandError cancelled_error() { return {commands::ErrorCode::Cancelled, std::string(kCancelledText)}; }
// A run whose every page had nothing to translate did no translation: it does not end
// "completed", and a run that did translate names the pages it could not.
constexpr std::string_view kNothingToTranslate =
    "所选页面没有需要翻译的文本（只有图像、代码，或无法提取的文字），没有生成译文。";
constexpr std::string_view kNothingTranslated =
    "所选页面没有任何文本被译出（文字无法从页面取出，或译文无法使用），页面保留原文。";
constexpr std::string_view kPagesGenerated = "译文 PDF 页面已生成";
constexpr std::string_view kPagesWithoutText = "；第 {} 页没有需要翻译的文本（只有图像、代码，或无法提取的文字）";
constexpr std::string_view kPagesUntranslated =
    "；第 {} 页没有任何文本被译出（文字无法从页面取出，或译文无法使用），页面保留原文";
constexpr std::string_view kPagesFailedInEngine = "；第 {} 页处理出错，页面保留原文";
constexpr std::string_view kNothingTranslatedPagesFailed =
    "所选页面没有任何文本被译出：第 {} 页处理出错，页面保留原文。";

std::string chunk_dir_name(std::uint64_t index) { return fmt::format("chunk-{:04}", index); }

// Removes `dir` when it exists, then creates it with its parents inside the job's folder.
std::expected<void, std::string> fresh_dir(const fs::path& job_dir, const fs::path& dir, std::string_view clean_failure,
                                           std::string_view create_failure, const platform::Environment& env) {
  std::error_code ec;
  // A link along the way (.tmp planted as one) would lead the removal and the run's files outside.
  if (auto link = paths::first_link_below(job_dir.parent_path(), dir)) {
    return std::unexpected(std::string(create_failure) + jobs::link_in_the_way_message(*link));
  }
  if (fs::exists(dir, ec)) {
    ec = env.remove_all(dir);
    if (ec) return std::unexpected(std::string(clean_failure) + ec.message());
  }
  ec = jobs::create_job_subfolders(job_dir, dir, env);
  if (ec) return std::unexpected(std::string(create_failure) + ec.message());
  return {};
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
    if (record && record->status == pdf_pages::PageStatus::Translated &&
        record->result_kind == pdf_pages::PageResultKind::NoText)
      out.push_back(page);
  }
  return out;
}

std::string mode_of(bool force, std::size_t selected, std::uint32_t page_count) {
  if (!force) return "continue";
  return selected == page_count ? "retranslate-all" : "retranslate-selected";
}

// Repair and recompression load, change and save the same file under this lock.
std::expected<void, std::string> save_page_state_locked(const pdf_pages::PdfJob& job,
                                                        const pdf_pages::PdfPageTranslationState& state) {
  auto lock = pdf_pages::lock_page_state(*job.store_tables, job.job_dir, job.lang);
  return pdf_pages::save_pdf_page_state(job.job_dir, job.lang, state, job.env());
}

// What the translation file record and the index summary are synced from.
bool same_summary(const pdf_pages::PdfPageStateSummary& a, const pdf_pages::PdfPageStateSummary& b) {
  return a.source_page_count == b.source_page_count && a.translated_pages == b.translated_pages &&
         a.failed_pages == b.failed_pages && a.status == b.status;
}

std::uint32_t count_status(const pdf_pages::PdfPageTranslationState& state, pdf_pages::PageStatus status) {
  std::uint32_t n = 0;
  for (const pdf_pages::PdfPageTranslation& p : state.pages) n += p.status == status ? 1 : 0;
  return n;
}

}  // namespace

bool page_is_done(const pdf_pages::PdfPageTranslation& page) {
  return page.status == pdf_pages::PageStatus::Translated &&
         (page.translated_pdf_path || page.result_kind == pdf_pages::PageResultKind::NoText);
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

void emit_pdf_page_progress(commands::AppHandle& app, std::string_view job_id, std::string_view target_lang,
                            std::string_view run_id, std::uint32_t page_number,
                            const pdf_pages::Recorded<pdf_pages::PageStatus>& status) {
  (void)app.emit_json(pdf_pages::kPdfPageProgressEvent,
                      pdf_pages::serialize_pdf_page_progress(
                          pdf_pages::PdfPageProgress{std::string(job_id), std::string(target_lang), std::string(run_id),
                                                     page_number, status, std::nullopt, std::nullopt, std::nullopt}));
}

namespace {

// One run, opened once: each step says what it writes. Every write holds the job's work claim;
// page-state writes hold lock_page_state, record writes the store's own locks.
class PdfRun {
 public:
  PdfRun(commands::AppHandle& app, pdf_pages::PdfTranslationCancelState& slot, const PdfTranslationRequest& req,
         pdf_pages::PdfJob job, const jobs::JobWorkClaim& work, std::optional<PdfRunSlotLease>& lease)
      : app_(app),
        slot_(slot),
        req_(req),
        job_(std::move(job)),
        work_(work),
        lease_(lease),
        journal_{job_.job_dir, job_.job_id, job_.lang.lang(), job_.env()} {}

  std::expected<pdf_pages::PdfPageTranslationState, commands::CommandError> execute() {
    VELMORA_TRY(prepare());
    if (pages_.empty()) return skip();
    VELMORA_TRY(start());
    for (std::size_t begin = 0, chunk_index = 0; begin < pages_.size(); begin += chunk_size_, ++chunk_index) {
      if (work_.stop_requested()) return std::unexpected(cancelled_error());
      if (lease_->cancel_requested()) {
        cancelled_ = true;
        break;
      }
      const std::vector<std::uint32_t> chunk(
          pages_.begin() + begin, pages_.begin() + std::min<std::size_t>(pages_.size(), begin + chunk_size_));
      VELMORA_TRY_ASSIGN(const bool go_on, run_chunk(chunk_index, chunk));
      if (!go_on) return std::unexpected(cancelled_error());
      if (cancelled_ || run_error_) break;
    }
    judge_end();
    return finish();
  }

 private:
  // Checks the request and the job, repairs it and takes its page state and bundle from the
  // repair: the source is checked and counted, the selection parsed and the state loaded once.
  // Writes nothing but the repair's and the language's page folder; a selection that will be
  // refused writes nothing.
  std::expected<void, std::string> prepare() {
    // A link there is not the job's source: it may lead anywhere (the source is sent to the server).
    VELMORA_TRY_ASSIGN(job_.source_pdf, jobs::job_file_path(job_.job_dir, "source.pdf"));
    auto opened = pdf_pages::open_pdf_job_source(app_, job_);
    if (!opened) {
      // A lost or damaged copy: the repair takes it again from the imported file when it can.
      (void)pdf_pages::repair_located_pdf_job(app_, job_, slot_.session_id());
      opened = pdf_pages::open_pdf_job_source(app_, job_);
    }
    std::optional<jobs::VelmoraJobBundle> bundle;
    std::optional<pdf_pages::PdfPageTranslationState> repaired_state;
    if (opened) {
      VELMORA_TRY_ASSIGN(selected_, pdf_pages::parse_page_selection(req_.page_selection, job_.page_count));
      // A failed repair leaves the files as they were; the loads below report what is wrong.
      if (auto repaired = pdf_pages::repair_located_pdf_job(app_, job_, slot_.session_id())) {
        bundle = std::move(repaired->bundle);
        repaired_state = std::move(repaired->state);
      }
    }
    if (!bundle) { VELMORA_TRY_ASSIGN(bundle, jobs::load_job_bundle(job_.jobs_dir, job_.job_id, job_.store())); }
    if (bundle->document.format != "pdf") return std::unexpected("当前文档不是 PDF，无法按页翻译。");
    if (!opened) return std::unexpected(pdf_pages::pdf_job_error_message(opened.error()));
    if (std::error_code ec = jobs::create_job_subfolders(
            job_.job_dir, job_.job_dir / pdf_pages::kTranslatedPagesDirName / job_.lang.key(), job_.env())) {
      return std::unexpected("无法创建 PDF 页译文目录: " + ec.message());
    }
    if (repaired_state) {
      state_ = std::move(*repaired_state);
    } else {
      VELMORA_TRY_ASSIGN(state_, pdf_pages::load_pdf_page_state(job_.job_dir, job_.page_count, job_.lang, job_.env()));
    }

    std::optional<std::string> source_lang = normalize_auto_source_lang(req_.source_lang);
    if (!source_lang && !bundle->document.files.empty()) source_lang = bundle->document.files.front().source_lang;
    source_lang_ = default_source_lang(std::move(source_lang));

    const std::string base_url(unicode::trim(req_.rwkv_base_url));
    if (base_url.empty()) return std::unexpected("PDF 翻译需要配置 API 地址。请先启动本地运行时或配置远程 API。");
    const std::uint64_t timeout_ms = req_.timeout_ms.value_or(120000);
    const std::string endpoint = req_.provider_endpoint ? std::string(unicode::trim(*req_.provider_endpoint)) : "";
    provider_ = resolve_pdf_run_provider(base_url, req_.provider_id, endpoint, req_.provider_internal_token,
                                         req_.provider_body_password, timeout_ms);
    mode_ = mode_of(req_.force, selected_.size(), job_.page_count);
    pages_ = pages_to_process(selected_, req_.force, state_);
    // A page that inflates past the bound would hold the engine for minutes: refused up front.
    if (auto sized = pdf_pages::check_page_content_size(job_.source_pdf, pages_); !sized)
      return std::unexpected(pdf_pages::pdf_job_error_message(sized.error()));
    chunk_size_ = pdf_page_chunk_size_for_run(*provider_, pages_.size(), app_.environment());
    total_ = static_cast<std::uint32_t>(pages_.size());

    journal_.write("translation.requested", std::nullopt, std::nullopt,
                   json::to_value(TranslationRequestedDetails{req_.page_selection, job_.page_count, selected_.size(),
                                                              pages_.size(), req_.force, mode_,
                                                              req_.provider_id.value_or("default"), source_lang_}));
    return {};
  }

  // Nothing left to do: journals it and starts the recompression.
  std::expected<pdf_pages::PdfPageTranslationState, std::string> skip() {
    journal_.write("translation.skipped", std::nullopt, std::nullopt,
                   json::to_value(TranslationSkippedDetails{.page_selection = req_.page_selection,
                                                            .selected_page_count = selected_.size()}));
    pdf_pages::compress_page_artifacts(app_, job_, std::nullopt);
    if (!selected_.empty() && pages_without_text(state_, selected_).size() == selected_.size()) {
      return std::unexpected(std::string(kNothingToTranslate));
    }
    return state_;
  }

  // Takes the slot, then writes the run record and the run's scratch folder.
  std::expected<void, commands::CommandError> start() {
    started_ = std::chrono::steady_clock::now();
    run_id_ = "run-pdf-" + job_.env().unix_ms_text();
    lease_ = try_begin_pdf_run(slot_, pdf_pages::pdf_run_key(job_.job_id, job_.lang), run_id_);
    if (!lease_)
      return std::unexpected(commands::CommandError(commands::ErrorCode::PdfRunBusy, std::string(kBusyText)));
    // From here on, a run whose job is being deleted (or whose data is being reset) writes
    // nothing more into the job's folder: it ends as cancelled at once, so the deletion that
    // asked it to stop waits only for a write in progress, and no write meets a folder that has
    // gone.
    if (work_.stop_requested()) return std::unexpected(cancelled_error());

    run_ = pdf_pages::new_pdf_translation_run(run_id_, job_.job_id, job_.lang.lang(), mode_, pages_, slot_.session_id(),
                                              job_.env());
    VELMORA_TRY(pdf_pages::save_pdf_run(job_, run_));
    journal_.write("run.started", run_id_, std::nullopt,
                   json::to_value(RunStartedDetails{mode_, pages_, pages_.size(), chunk_size_, slot_.session_id()}));
    profile_ = pdf_pages::new_pdf_translation_profile(run_id_, job_.job_id, source_lang_, job_.lang.lang(),
                                                      req_.page_selection, total_, job_.env().unix_ms_text());
    // A forced run leaves the pages' earlier files in place: each is replaced only by its new
    // page's commit, and a page that fails or is not reached keeps it.
    emit_run_progress(app_, job_.job_id, "warmup", 0, "正在准备翻译引擎…", total_);
    run_dir_ = job_.job_dir / ".tmp" / "pdf-runs" / run_id_;
    return fresh_dir(job_.job_dir, run_dir_,
                     "无法清理旧 PDF run 临时目录: ", "无法创建 PDF run 临时目录: ", job_.env());
  }

  // One engine call: the pages it commits are saved as they come; then the pages it left are
  // settled, and the state (when that changed it), the run record and (when the counts changed)
  // the translation file and the index are written once. False when the job went away meanwhile.
  std::expected<bool, std::string> run_chunk(std::size_t chunk_index, const std::vector<std::uint32_t>& chunk) {
    run_.current_chunk = chunk;
    pdf_pages::touch_pdf_run_lease(run_, job_.env());
    VELMORA_TRY(pdf_pages::save_pdf_run(job_, run_));
    const auto chunk_started = std::chrono::steady_clock::now();
    journal_.write("chunk.started", run_id_, std::nullopt,
                   json::to_value(ChunkStartedDetails{chunk_index, chunk, chunk.size(), completed_before_, total_}));
    for (std::uint32_t page : chunk)
      emit_pdf_page_progress(app_, job_.job_id, job_.lang.lang(), run_id_, page, pdf_pages::PageStatus::Queued);
    const fs::path chunk_dir = run_dir_ / chunk_dir_name(chunk_index);
    VELMORA_TRY(
        fresh_dir(job_.job_dir, chunk_dir, "无法清理 PDF 批次临时目录: ", "无法创建 PDF 批次临时目录: ", job_.env()));

    RejectionHolder rejection;
    PdfPageResultContext context{app_, job_, run_id_, state_, committed_pages_, translated_chars_, rejection, total_};
    auto outcome = call_engine(chunk_dir, chunk, context);
    if (work_.stop_requested()) return false;
    if (!outcome && outcome.error().engine_lost && !outcome.error().engine_hung) {
      journal_chunk_failed(chunk_index, chunk, chunk_started, outcome.error());
      VELMORA_TRY_ASSIGN(const bool went_on, page_by_page(chunk_index, chunk, chunk_dir, context));
      if (!went_on) return false;
    } else {
      take_outcome(chunk_index, chunk, chunk_started, outcome, context);
    }
    bool unsaved = context.unsaved;
    unsaved = settle_chunk_pages(chunk) || unsaved;
    if (unsaved) VELMORA_TRY(save_page_state_locked(job_, state_));
    run_.current_chunk.clear();
    // A run that stops here writes its record and the counts once, when it finishes.
    if (!cancelled_ && !run_error_) {
      pdf_pages::touch_pdf_run_lease(run_, job_.env());
      VELMORA_TRY(pdf_pages::save_pdf_run(job_, run_));
      VELMORA_TRY(sync_counts());
    }
    (void)job_.env().remove_all(chunk_dir);
    completed_before_ += static_cast<std::uint32_t>(chunk.size());
    return true;
  }

  // One engine window over `pages`, each page result committed as it comes.
  std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError> call_engine(const fs::path& dir,
                                                                          const std::vector<std::uint32_t>& pages,
                                                                          PdfPageResultContext& context) {
    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    lease_->set_waker(std::move(sender));
    PdfEngineCallRequest call{
        job_.job_id,      source_lang_,
        job_.lang.lang(), pages,
        *provider_,       EngineProgressWindow{completed_before_, static_cast<std::uint32_t>(pages.size()), total_}};
    PageCommitQueue commits([&context, this](pdf_pages::PdfPageResult r) {
      if (!work_.stop_requested()) handle_pdf_page_result(context, std::move(r));
    });
    auto outcome = invoke_pdf_engine_window(app_, std::move(call), job_.source_pdf, dir, receiver,
                                            [&commits](pdf_pages::PdfPageResult r) { commits.push(std::move(r)); });
    commits.finish();
    lease_->clear_waker();
    if (!work_.stop_requested()) ++profile_.invocation_count;
    return outcome;
  }

  void journal_chunk_failed(std::size_t chunk_index, const std::vector<std::uint32_t>& pages,
                            std::chrono::steady_clock::time_point started, const pdf_pages::PdfJobError& error) {
    journal_.write("chunk.failed", run_id_, elapsed_ms_since(started),
                   json::to_value(ChunkEndedDetails{chunk_index, pages, pdf_pages::pdf_job_error_message(error)}));
  }

  // What an engine call over `pages` leaves the run: cancelled, failed with its error, or its
  // figures counted (and a rejected page, or a forced run that sent nothing, failing it).
  void take_outcome(std::size_t chunk_index, const std::vector<std::uint32_t>& pages,
                    std::chrono::steady_clock::time_point started,
                    const std::expected<PdfEngineCallOutcome, pdf_pages::PdfJobError>& outcome,
                    PdfPageResultContext& context) {
    if (!outcome && outcome.error().kind == pdf_pages::PdfJobError::Kind::Cancelled) {
      journal_.write("chunk.cancelled", run_id_, elapsed_ms_since(started),
                     json::to_value(ChunkEndedDetails{chunk_index, pages, std::nullopt}));
      cancelled_ = true;
      return;
    }
    if (!outcome) {
      run_error_ = pdf_pages::pdf_job_error_message(outcome.error());
      journal_chunk_failed(chunk_index, pages, started, outcome.error());
      return;
    }
    add_outcome_to_profile(profile_, *outcome);
    journal_.write("chunk.completed", run_id_, elapsed_ms_since(started),
                   chunk_completed_details(chunk_index, pages, *outcome));
    pdf_pages::merge_request_stats(stats_, outcome->request_stats);
    platform::MutexLock guard(context.first_rejection.mutex);
    if (context.first_rejection.message) {
      run_error_ = *context.first_rejection.message;
    } else if (req_.force && outcome->request_stats.request_count == 0) {
      run_error_ = std::string(kForcedWithoutRequest);
      for (std::uint32_t page : pages)
        pdf_pages::clear_page_artifacts(job_.job_dir, state_, job_.lang, page, job_.store());
      context.unsaved = true;
    }
  }

  // The engine's process ended on a window (it crashed): each page the window did not settle
  // goes through a fresh process alone, so only a page that loses it again fails, with why, and
  // the others are translated. An engine that stopped answering ends the run instead: each
  // page would wait out the silence limit again. False when the job went away.
  std::expected<bool, std::string> page_by_page(std::size_t chunk_index, const std::vector<std::uint32_t>& chunk,
                                                const fs::path& chunk_dir, PdfPageResultContext& context) {
    for (std::uint32_t page : chunk) {
      const pdf_pages::PdfPageTranslation* record = pdf_pages::find_page(state_, page);
      if (record && record->last_run_id == run_id_ &&
          (page_is_done(*record) || record->status == pdf_pages::PageStatus::Failed))
        continue;
      if (lease_->cancel_requested()) {
        cancelled_ = true;
        break;
      }
      const auto started = std::chrono::steady_clock::now();
      const fs::path dir = chunk_dir / fmt::format("page-{:04}", page);
      VELMORA_TRY(
          fresh_dir(job_.job_dir, dir, "无法清理 PDF 批次临时目录: ", "无法创建 PDF 批次临时目录: ", job_.env()));
      auto alone = call_engine(dir, {page}, context);
      if (work_.stop_requested()) return false;
      if (!alone && alone.error().engine_lost && !alone.error().engine_hung) {
        journal_chunk_failed(chunk_index, {page}, started, alone.error());
        (void)pdf_pages::record_page_failure(job_.job_dir, state_, job_.lang, page,
                                             page_failed_in_engine_message(page, alone.error().detail), run_id_,
                                             job_.env());
        context.unsaved = true;
        continue;
      }
      take_outcome(chunk_index, {page}, started, alone, context);
      if (cancelled_ || run_error_) break;
    }
    return true;
  }

  // Each page of the chunk as the run leaves it: done by this run, kept as it was (cancelled,
  // with a file), back to pending (cancelled), failed with the engine's reason, or failed with
  // the run's. True when the state changed here.
  bool settle_chunk_pages(const std::vector<std::uint32_t>& chunk) {
    bool changed = false;
    const std::string failure = run_error_ ? *run_error_ : std::string(kNoResultForPage);
    for (std::uint32_t page : chunk) {
      const pdf_pages::PdfPageTranslation* record = pdf_pages::find_page(state_, page);
      // Done by this run: a forced run's pages were done before it, by an earlier one.
      if (record && page_is_done(*record) && record->last_run_id == run_id_) {
        pdf_pages::insert_sorted_page(run_.completed_pages, page);
      } else if (cancelled_ && record && pdf_pages::holds_page_artifact(*record)) {
        // Not reached: the page keeps the file and the record it had.
        emit_pdf_page_progress(app_, job_.job_id, job_.lang.lang(), run_id_, page, record->status);
      } else if (cancelled_) {
        pdf_pages::record_page_outcome(state_, page, pdf_pages::PageStatus::Pending, std::nullopt, std::nullopt,
                                       run_id_, job_.env());
        changed = true;
        emit_pdf_page_progress(app_, job_.job_id, job_.lang.lang(), run_id_, page, pdf_pages::PageStatus::Pending);
      } else if (record && record->status == pdf_pages::PageStatus::Failed && record->last_run_id == run_id_ &&
                 record->error && !record->error->empty()) {
        pdf_pages::insert_sorted_page(run_.failed_pages, page);
        emit_pdf_page_progress(app_, job_.job_id, job_.lang.lang(), run_id_, page, pdf_pages::PageStatus::Failed);
      } else {
        (void)pdf_pages::record_page_failure(job_.job_dir, state_, job_.lang, page, failure, run_id_, job_.env());
        changed = true;
        pdf_pages::insert_sorted_page(run_.failed_pages, page);
        emit_pdf_page_progress(app_, job_.job_id, job_.lang.lang(), run_id_, page, pdf_pages::PageStatus::Failed);
      }
    }
    return changed;
  }

  // The translation file record and the index summary, written only when their counts changed
  // since this run last wrote them.
  std::expected<void, std::string> sync_counts() {
    const pdf_pages::PdfPageStateSummary now = pdf_pages::summarize_pdf_page_state(state_);
    if (synced_ && same_summary(*synced_, now)) return {};
    VELMORA_TRY(pdf_pages::sync_pdf_translation_file(job_, state_));
    synced_ = now;
    return {};
  }

  // A run that went through: what it did not translate fails it or is said.
  void judge_end() {
    if (run_error_ || cancelled_) return;
    const std::vector<std::uint32_t> without_text = pages_without_text(state_, pages_);
    std::vector<std::uint32_t> untranslated, failed_in_engine;
    bool translated_any = false, fell_back = false;
    for (std::uint32_t page : pages_) {
      const pdf_pages::PdfPageTranslation* record = pdf_pages::find_page(state_, page);
      if (!record || record->last_run_id != run_id_) continue;
      if (record->status == pdf_pages::PageStatus::Failed && record->error &&
          pdf_pages::is_page_left_untranslated(page, *record->error)) {
        untranslated.push_back(page);
      }
      if (record->status == pdf_pages::PageStatus::Failed && record->error &&
          is_page_failed_in_engine(page, *record->error)) {
        failed_in_engine.push_back(page);
      }
      if (record->status != pdf_pages::PageStatus::Translated) continue;
      translated_any = translated_any || record->translated_chars.value_or(0) > 0;
      fell_back = fell_back || record->fallback_unit_count.value_or(0) > 0;
    }
    if (without_text.size() == pages_.size()) {
      run_error_ = std::string(kNothingToTranslate);
    } else if (!translated_any && !failed_in_engine.empty()) {
      run_error_ = fmt::format(fmt::runtime(kNothingTranslatedPagesFailed), page_ranges(failed_in_engine));
    } else if (!translated_any && (fell_back || !untranslated.empty())) {
      // Every unit kept its source: text the engine could not take out, or answers it could
      // not use.
      run_error_ = std::string(kNothingTranslated);
    } else if (!without_text.empty() || !untranslated.empty() || !failed_in_engine.empty()) {
      std::string message(kPagesGenerated);
      if (!without_text.empty()) message += fmt::format(fmt::runtime(kPagesWithoutText), page_ranges(without_text));
      if (!untranslated.empty()) message += fmt::format(fmt::runtime(kPagesUntranslated), page_ranges(untranslated));
      if (!failed_in_engine.empty())
        message += fmt::format(fmt::runtime(kPagesFailedInEngine), page_ranges(failed_in_engine));
      emit_run_progress(app_, job_.job_id, "render", 100, message + "。", total_);
    }
  }

  // Writes the end: the counts (when they changed), the run record's end state once, the
  // profile; starts the recompression of the pages of a run that completed.
  std::expected<pdf_pages::PdfPageTranslationState, commands::CommandError> finish() {
    (void)job_.env().remove_all(run_dir_);
    profile_.pages_translated = count_status(state_, pdf_pages::PageStatus::Translated);
    profile_.pages_failed = count_status(state_, pdf_pages::PageStatus::Failed);
    VELMORA_TRY(sync_counts());
    run_.current_chunk.clear();
    pdf_pages::touch_pdf_run_lease(run_, job_.env());
    using pdf_pages::RunOutcome;
    using pdf_pages::RunState;
    RunOutcome outcome = RunOutcome::Completed;
    if (run_error_) {
      pdf_pages::set_pdf_run_state(run_, RunState::Failed, job_.env());
      run_.last_error = run_error_;
      outcome = RunOutcome::Failed;
    } else if (cancelled_) {
      pdf_pages::set_pdf_run_state(run_, RunState::Paused, job_.env());
      run_.cancel_requested = false;
      outcome = RunOutcome::Cancelled;
    } else {
      pdf_pages::set_pdf_run_state(run_, RunState::Completed, job_.env());
    }
    VELMORA_TRY(pdf_pages::save_pdf_run(job_, run_));
    finish_pdf_run(started_, job_, profile_, outcome, stats_);
    if (run_error_) return std::unexpected(*run_error_);
    if (cancelled_) return std::unexpected(cancelled_error());
    pdf_pages::compress_page_artifacts(app_, job_, run_id_);
    return state_;
  }

  commands::AppHandle& app_;
  pdf_pages::PdfTranslationCancelState& slot_;
  const PdfTranslationRequest& req_;
  pdf_pages::PdfJob job_;
  const jobs::JobWorkClaim& work_;
  std::optional<PdfRunSlotLease>& lease_;
  const RunJournal journal_;

  // Set by prepare().
  pdf_pages::PdfPageTranslationState state_;
  std::vector<std::uint32_t> selected_;
  std::vector<std::uint32_t> pages_;
  std::string source_lang_;
  std::optional<PdfRunProvider> provider_;
  std::string mode_;
  std::uint64_t chunk_size_ = 1;
  std::uint32_t total_ = 0;

  // Set by start().
  std::chrono::steady_clock::time_point started_;
  std::string run_id_;
  fs::path run_dir_;
  pdf_pages::PdfTranslationRun run_;
  pdf_pages::PdfTranslationProfile profile_;

  // Kept by the chunks.
  pdf_pages::PdfRequestStats stats_;
  std::uint32_t completed_before_ = 0;
  std::optional<std::string> run_error_;
  bool cancelled_ = false;
  std::atomic<std::uint32_t> committed_pages_{0};
  std::atomic<std::uint64_t> translated_chars_{0};
  std::optional<pdf_pages::PdfPageStateSummary> synced_;
};

}  // namespace

std::expected<pdf_pages::PdfPageTranslationState, commands::CommandError> run_pdf_translation(
    commands::AppHandle& app, pdf_pages::PdfTranslationCancelState& slot, const PdfTranslationRequest& req) {
  VELMORA_TRY_ASSIGN(pdf_pages::PdfJob job, pdf_pages::locate_pdf_job(app, req.job_id, req.target_lang));
  // Destroyed after the work claim below, so the slot is freed on every way out, and only once
  // the claim has ended.
  std::optional<PdfRunSlotLease> lease;
  // Held until the last write: deleting the job or resetting the data ends the run through it
  // (also before the run holds the slot) and waits for it.
  const jobs::JobWorkClaim work(*job.store_tables, job.job_dir, [slot_ptr = &slot, job_id = req.job_id] {
    // Nothing to stop when no run of this job holds the slot yet.
    (void)slot_ptr->cancel_job_run(job_id);
  });
  return PdfRun(app, slot, req, std::move(job), work, lease).execute();
}

}  // namespace velmora::pdf_runs
