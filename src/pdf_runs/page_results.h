// page_results.h: what happens to each page the engine worker renders during a run, and the
// closing of the run's profile.
//
// The handler runs in the run's own task, one page result at a time, and changes the run's page
// state in place and saves it: a committed page becomes "translated", a refused one "failed" with
// the reason, and so does a page the engine set with nothing of it translated or failed on.
// Only the first refusal of a window reaches the run, which then fails; a page left untranslated
// or failed by the engine is no refusal: it keeps its source and the run goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/app_handle.h"
#include "pdf_runs/run_journal.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/run_profile.h"
#include "pdf_pages/worker_exchange.h"
#include "platform/mutex.h"

namespace velmora::pdf_runs {

// The first refusal message of one window.
struct RejectionHolder {
  platform::Mutex mutex;
  std::optional<std::string> message GUARDED_BY(mutex);
};

struct PdfPageResultContext {
  commands::AppHandle& app;
  const pdf_pages::PdfJob& job;
  std::string run_id;
  pdf_pages::PdfPageTranslationState& page_state;
  std::atomic<std::uint32_t>& committed_pages;
  std::atomic<std::uint64_t>& translated_chars;
  RejectionHolder& first_rejection;
  std::uint32_t pages_to_process = 0;
  // Set when a page's save failed: the chunk's end saves the state again.
  bool unsaved = false;
};

void handle_pdf_page_result(PdfPageResultContext& context, pdf_pages::PdfPageResult result);

// The error recorded for a page the engine reported failed (an error of the engine on that page
// alone): "第 <page> 页处理出错，页面保留原文：<the engine's reason>".
std::string page_failed_in_engine_message(std::uint32_t page, const std::optional<std::string>& reason);
// Whether a page's recorded error is page_failed_in_engine_message's.
bool is_page_failed_in_engine(std::uint32_t page, std::string_view error);

// The page results of one engine call, committed in the order they came on a thread of their
// own, so that the engine worker renders the next page while a page is saved (its file moved,
// its state saved, each with its syncs). Without a thread, each result is committed as it is
// pushed. The destructor waits for every pushed result; `commit` must not throw.
class PageCommitQueue {
 public:
  explicit PageCommitQueue(std::function<void(pdf_pages::PdfPageResult)> commit);
  PageCommitQueue(const PageCommitQueue&) = delete;
  PageCommitQueue& operator=(const PageCommitQueue&) = delete;
  ~PageCommitQueue();

  void push(pdf_pages::PdfPageResult result);
  // Returns once every result pushed so far is committed; no result may be pushed after.
  void finish();

 private:
  void run();

  const std::function<void(pdf_pages::PdfPageResult)> commit_;
  platform::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<pdf_pages::PdfPageResult> waiting_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // not joinable when none could be started
};

// The details of the journal lines of a committed page and of a page not committed with
// `message`, and of a run's end (its status taken from `profile`).
[[nodiscard]] json::Value page_committed_details(const pdf_pages::PdfPageResult& result,
                                                 const pdf_pages::PageCommitOutcome& committed);
[[nodiscard]] json::Value page_rejected_details(const pdf_pages::PdfPageResult& result, std::string_view message);
[[nodiscard]] json::Value run_finished_details(const pdf_pages::PdfTranslationProfile& profile,
                                               const pdf_pages::PdfRequestStats& stats);

// Sets the end status, the end time and the total, keeps the request statistics when any
// request was made, journals the end and writes the profile. Nothing here fails the run.
void finish_pdf_run(std::chrono::steady_clock::time_point started, const pdf_pages::PdfJob& job,
                    pdf_pages::PdfTranslationProfile& profile, pdf_pages::RunOutcome outcome,
                    const pdf_pages::PdfRequestStats& stats);

}  // namespace velmora::pdf_runs
