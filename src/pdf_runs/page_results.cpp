#include "pdf_runs/page_results.h"

#include <system_error>

#include <fmt/format.h>

#include "pdf_runs/pdf2zh_invoke.h"
#include "pdf_pages/diagnostics.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/progress.h"

namespace velmora::pdf_runs {
namespace {

void emit_page(commands::AppHandle& app, pdf_pages::PdfPageProgress progress) {
  (void)app.emit_json(pdf_pages::kPdfPageProgressEvent, pdf_pages::serialize_pdf_page_progress(progress));
}

// One line of the page's journal: `kind` with its details, stamped with the run and language.
void append_page_event(PdfPageResultContext& c, std::uint32_t page, std::string_view kind, json::Value details) {
  pdf_pages::PdfTimelineEvent line = pdf_pages::new_pdf_timeline_event(c.job.job_id, "translation", kind, c.job.env());
  line = pdf_pages::with_timeline_run_id(pdf_pages::with_timeline_target_lang(std::move(line), c.job.lang.lang()),
                                         c.run_id);
  line.page_number = page;
  pdf_pages::append_pdf_timeline_event(c.job.job_dir,
                                       pdf_pages::with_timeline_details(std::move(line), std::move(details)));
}

// A page that is not committed: recorded failed with `message` (a page translated before keeps
// its file and the counts that describe it), saved, announced and journalled.
void record_uncommitted_page(PdfPageResultContext& c, const pdf_pages::PdfPageResult& result,
                             const std::string& message) {
  const std::uint32_t page = result.page_number;
  if (!pdf_pages::record_page_failure(c.job.job_dir, c.page_state, c.job.lang, page, message, c.run_id, c.job.env())) {
    pdf_pages::set_page_unit_stats(c.page_state, page, pdf_pages::PageResultKind::Failed, result.source_unit_count,
                                   result.translated_unit_count, result.fallback_unit_count, result.source_chars,
                                   result.translated_chars);
  }
  // A failed save is made again, checked, when the chunk ends.
  if (!pdf_pages::save_pdf_page_state(c.job.job_dir, c.job.lang, c.page_state, c.job.env())) c.unsaved = true;
  emit_page(c.app, {c.job.job_id, c.job.lang.lang(), c.run_id, page, pdf_pages::PageStatus::Failed,
                    pdf_pages::PageResultKind::Failed, result.translated_unit_count, result.fallback_unit_count});
  append_page_event(c, page, "page.commitRejected", page_rejected_details(result, message));
}

// "run.completed", "run.failed" or "run.cancelled".
std::string run_end_kind(pdf_pages::RunOutcome outcome) {
  return "run." + std::string(pdf_pages::status_text(outcome));
}

std::string page_failed_in_engine_prefix(std::uint32_t page) {
  return fmt::format("第 {} 页处理出错，页面保留原文", page);
}

}  // namespace

std::string page_failed_in_engine_message(std::uint32_t page, const std::optional<std::string>& reason) {
  const std::string_view why = reason && !reason->empty() ? std::string_view(*reason) : "engine render failed";
  return page_failed_in_engine_prefix(page) + "：" + std::string(why);
}

bool is_page_failed_in_engine(std::uint32_t page, std::string_view error) {
  return error.starts_with(page_failed_in_engine_prefix(page));
}

void handle_pdf_page_result(PdfPageResultContext& c, pdf_pages::PdfPageResult result) {
  const std::uint32_t page = result.page_number;
  // The commit replaces the page's file and the save its record: repair and recompression share
  // the lock.
  auto lock = pdf_pages::lock_page_state(*c.job.store_tables, c.job.job_dir, c.job.lang);
  // Nothing (or, as the engine says, too little) of the page was translated: it is not a
  // translated page, but no fault of the run's either, which goes on and names it as it ends. The
  // engine's cause (its text not found, most of it kept in the source, or out of reach) is
  // recorded whatever the page's status: never as translated or as having nothing to translate.
  if (result.untranslated_reason || pdf_pages::page_left_untranslated(result)) {
    record_uncommitted_page(c, result, pdf_pages::page_left_untranslated_message(result));
    return;
  }
  // The engine failed on this page alone: the page keeps its source, and the other pages of the
  // window and the run go on.
  if (result.status == pdf_pages::PageResultStatus::Failed) {
    record_uncommitted_page(c, result, page_failed_in_engine_message(page, result.error));
    return;
  }
  auto committed =
      pdf_pages::commit_pdf_page_result(c.job.job_dir, c.page_state, c.job.lang, c.run_id, result, c.job.store());
  if (committed) {
    // A failed save is made again, checked, when the chunk ends.
    if (!pdf_pages::save_pdf_page_state(c.job.job_dir, c.job.lang, c.page_state, c.job.env())) c.unsaved = true;
    const std::uint32_t pages = c.committed_pages.fetch_add(1) + 1;
    const std::uint64_t chars = c.translated_chars.fetch_add(result.translated_chars) + result.translated_chars;
    emit_page_committed_progress(c.app, c.job.job_id, c.pages_to_process, pages, page, chars);
    emit_page(c.app, {c.job.job_id, c.job.lang.lang(), c.run_id, page, pdf_pages::PageStatus::Translated,
                      committed->result_kind, result.translated_unit_count, result.fallback_unit_count});
    append_page_event(c, page, "page.committed", page_committed_details(result, *committed));
    return;
  }
  const std::string& message = committed.error();
  {
    platform::MutexLock guard(c.first_rejection.mutex);
    if (!c.first_rejection.message) c.first_rejection.message = message;
  }
  record_uncommitted_page(c, result, message);
}

json::Value page_committed_details(const pdf_pages::PdfPageResult& result,
                                   const pdf_pages::PageCommitOutcome& committed) {
  return json::to_value(PageCommittedDetails{
      .fallback_unit_count = result.fallback_unit_count,
      .no_text_reason = result.no_text_reason,
      .output_bytes = committed.artifact_bytes,
      .result_kind = committed.result_kind,
      .source_chars = result.source_chars,
      .source_unit_count = result.source_unit_count,
      .translated_chars = result.translated_chars,
      .translated_pdf_path = committed.translated_pdf_path,
      .translated_unit_count = result.translated_unit_count,
  });
}

json::Value page_rejected_details(const pdf_pages::PdfPageResult& result, std::string_view message) {
  return json::to_value(PageRejectedDetails{
      .empty_translation_count = result.empty_translation_count,
      .engine_status = result.status,
      .error = std::string(message),
      .placeholder_mismatch_count = result.placeholder_mismatch_count,
      .source_chars = result.source_chars,
      .source_unit_count = result.source_unit_count,
      .translated_chars = result.translated_chars,
      .translated_unit_count = result.translated_unit_count,
  });
}

json::Value run_finished_details(const pdf_pages::PdfTranslationProfile& profile,
                                 const pdf_pages::PdfRequestStats& stats) {
  return json::to_value(RunFinishedDetails{
      .durations_ms = profile.durations_ms,
      .invocation_count = profile.invocation_count,
      .page_selection = profile.page_selection,
      .pages_failed = profile.pages_failed,
      .pages_requested = profile.pages_requested,
      .pages_translated = profile.pages_translated,
      .prepared_cache_hits = profile.prepared_cache_hits,
      .render_call_count = profile.render_call_count,
      .rwkv = stats,
      .source_lang = profile.source_lang,
      .status = profile.status,
  });
}

PageCommitQueue::PageCommitQueue(std::function<void(pdf_pages::PdfPageResult)> commit) : commit_(std::move(commit)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Committed on the pushing thread instead.
  }
}

PageCommitQueue::~PageCommitQueue() { finish(); }

void PageCommitQueue::push(pdf_pages::PdfPageResult result) {
  if (!thread_.joinable()) {
    commit_(std::move(result));
    return;
  }
  platform::MutexLock lock(mutex_);
  waiting_.push_back(std::move(result));
  changed_.notify_one();
}

void PageCommitQueue::finish() {
  if (!thread_.joinable()) return;
  {
    platform::MutexLock lock(mutex_);
    closed_ = true;
    changed_.notify_one();
  }
  thread_.join();
}

void PageCommitQueue::run() {
  for (;;) {
    pdf_pages::PdfPageResult result;
    {
      platform::MutexLock lock(mutex_);
      lock.wait(changed_, [&] {
        mutex_.assert_held();
        return closed_ || !waiting_.empty();
      });
      if (waiting_.empty()) return;
      result = std::move(waiting_.front());
      waiting_.pop_front();
    }
    commit_(std::move(result));
  }
}

void finish_pdf_run(std::chrono::steady_clock::time_point started, const pdf_pages::PdfJob& job,
                    pdf_pages::PdfTranslationProfile& profile, pdf_pages::RunOutcome outcome,
                    const pdf_pages::PdfRequestStats& stats) {
  profile.status = outcome;
  profile.ended_at = job.env().unix_ms_text();
  profile.durations_ms.total = elapsed_ms_since(started);
  if (stats.request_count > 0) profile.rwkv = stats;
  RunJournal{job.job_dir, job.job_id, profile.target_lang, job.env()}.write(
      run_end_kind(outcome), profile.run_id, profile.durations_ms.total, run_finished_details(profile, stats));
  pdf_pages::write_pdf_translation_profile(job.job_dir, profile);
}

}  // namespace velmora::pdf_runs
