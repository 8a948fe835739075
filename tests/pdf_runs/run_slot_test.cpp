/*
 * Exercises the slot that admits one PDF run at a time and the lease that stands for the admitted
 * run. A run takes its lease under a key made of job id and target language, then hands it a waker
 * for the engine call it waits on. A pause fires that waker, and both a pause and a job cancel set
 * the lease's cancel request. The lease's destructor frees the slot, so a run keeps its place as
 * long as its lease lives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <thread>

#include "pdf_runs/run_slot.h"

namespace velmora::pdf_runs {
namespace {

TEST(PdfRunSlot, AdmitsOneRunAtATimeUntilItEnds) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state(platform::process_environment());
  EXPECT_TRUE(slot->session_id().starts_with("session-"));
  {
    auto lease = try_begin_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1");
    ASSERT_TRUE(lease);
    EXPECT_TRUE(pdf_run_in_progress(*slot));
    // A different job and language is refused too, since the slot holds one run in all and not one
    // for each key.
    EXPECT_FALSE(try_begin_pdf_run(*slot, "job-b:en", "run-pdf-2"));
    EXPECT_TRUE(slot->is_live_run("job-a:zh-CN", "run-pdf-1"));
    EXPECT_TRUE(lease->is_active());
  }
  EXPECT_FALSE(pdf_run_in_progress(*slot));
  EXPECT_FALSE(slot->is_live_run("job-a:zh-CN", "run-pdf-1"));
  EXPECT_TRUE(try_begin_pdf_run(*slot, "job-b:en", "run-pdf-2"));
}

TEST(PdfRunSlot, APauseReachesTheWaitingEngineCallAndLaterOnes) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state(platform::process_environment());
  auto lease = try_begin_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1");
  ASSERT_TRUE(lease);
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  lease->set_waker(std::move(sender));
  EXPECT_FALSE(receiver.is_complete());
  // Another run id of the same key stops nothing.
  EXPECT_FALSE(request_pdf_run_pause(*slot, "job-a:zh-CN", std::string("run-pdf-9")));
  EXPECT_FALSE(receiver.is_complete());
  EXPECT_TRUE(request_pdf_run_pause(*slot, "job-a:zh-CN", std::nullopt));
  EXPECT_TRUE(receiver.was_fired());
  EXPECT_TRUE(lease->cancel_requested());
  // A sender offered after the request fires at once.
  auto [late_sender, late_receiver] = pdf_pages::make_cancel_signal();
  lease->set_waker(std::move(late_sender));
  EXPECT_TRUE(late_receiver.was_fired());
}

TEST(PdfRunSlot, WakersAreDroppedWithoutARunAndOnClear) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state(platform::process_environment());
  auto lease = try_begin_pdf_run(*slot, "job-a:en", "run-pdf-1");
  ASSERT_TRUE(lease);
  // A lease moved away from holds no run: its sender is dropped.
  PdfRunSlotLease holder = std::move(*lease);
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  lease->set_waker(std::move(sender));
  // A sender dropped without firing completes its receiver too, so is_complete alone does not mean
  // cancelled; was_fired tells the two apart.
  EXPECT_TRUE(receiver.is_complete());
  EXPECT_FALSE(receiver.was_fired());
  EXPECT_FALSE(lease->is_active());
  EXPECT_TRUE(holder.is_active());
  auto [s2, r2] = pdf_pages::make_cancel_signal();
  holder.set_waker(std::move(s2));
  holder.clear_waker();
  EXPECT_TRUE(r2.is_complete());
  EXPECT_FALSE(r2.was_fired());
}

TEST(PdfRunSlot, JobCancelMatchesTheWholeJobIdOnly) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state(platform::process_environment());
  auto lease = try_begin_pdf_run(*slot, "job-ab:en", "run-pdf-1");
  ASSERT_TRUE(lease);
  // job-a is a prefix of the key job-ab:en, so a plain prefix match would cancel the wrong job's
  // run.
  EXPECT_FALSE(slot->cancel_job_run("job-a"));
  EXPECT_FALSE(lease->cancel_requested());
  EXPECT_TRUE(slot->cancel_job_run("job-ab"));
  EXPECT_TRUE(lease->cancel_requested());
}

// The run's early returns (a failed save, a refused folder...) and its normal end all leave
// through the lease's destructor.
TEST(PdfRunSlot, TheLeaseFreesTheSlotOnEveryWayOut) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state(platform::process_environment());
  auto run = [&](int fail_at) -> std::expected<int, std::string> {
    auto lease = try_begin_pdf_run(*slot, "job-a:en", "run-pdf-1");
    if (!lease) return std::unexpected("refused");
    if (fail_at == 1) return std::unexpected("early");
    // Two lease objects are now destroyed on the way out, the emptied one and the new holder, and
    // the slot must still end up free.
    PdfRunSlotLease moved = std::move(*lease);
    if (fail_at == 2) return std::unexpected("after a move");
    return 0;
  };
  for (int fail_at : {1, 2, 0}) {
    SCOPED_TRACE(fail_at);
    auto outcome = run(fail_at);
    EXPECT_EQ(outcome ? "" : outcome.error(), fail_at == 0 ? "" : fail_at == 1 ? "early" : "after a move");
    EXPECT_FALSE(pdf_run_in_progress(*slot));
    EXPECT_FALSE(slot->is_live_run("job-a:en", "run-pdf-1"));
  }
}

// A run admitted while another one ends must keep its place in the slot.
TEST(PdfRunSlot, ARunAdmittedAsAnotherEndsStaysLive) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state(platform::process_environment());
  // Counts leases that were granted but no longer own the slot, as would happen if an ending run
  // cleared the slot after a new one had been admitted.
  std::atomic<int> lost{0};
  auto churn = [&](std::string key) {
    for (int i = 0; i < 300000; ++i) {
      auto lease = try_begin_pdf_run(*slot, key, "run-pdf-1");
      // A refused attempt is expected while the other thread holds the slot and is not counted.
      if (lease && !lease->is_active()) ++lost;
    }
  };
  std::thread a(churn, "job-a:en");
  std::thread b(churn, "job-b:en");
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_FALSE(pdf_run_in_progress(*slot));
}

}  // namespace
}  // namespace velmora::pdf_runs
