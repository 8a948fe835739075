#include <gtest/gtest.h>

#include "velmora_jobs/formats/pdf/cancel_state.h"

namespace velmora::pdf {
namespace {

TEST(PdfRunSlot, AdmitsOneRunAtATimeUntilItEnds) {
  auto slot = new_pdf_translation_cancel_state();
  EXPECT_TRUE(slot->session_id().starts_with("session-"));
  ASSERT_TRUE(try_begin_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  EXPECT_TRUE(slot->run_in_progress.load());
  EXPECT_FALSE(try_begin_pdf_run(*slot, "job-b:en", "run-pdf-2"));
  EXPECT_TRUE(is_active_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  end_pdf_run(*slot);
  EXPECT_FALSE(slot->run_in_progress.load());
  EXPECT_FALSE(is_active_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  EXPECT_TRUE(try_begin_pdf_run(*slot, "job-b:en", "run-pdf-2"));
}

TEST(PdfRunSlot, APauseReachesTheWaitingEngineCallAndLaterOnes) {
  auto slot = new_pdf_translation_cancel_state();
  ASSERT_TRUE(try_begin_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  auto [sender, receiver] = make_cancel_signal();
  set_pdf_run_waker(*slot, std::move(sender));
  EXPECT_FALSE(receiver.is_complete());
  // Another run id of the same key stops nothing.
  EXPECT_FALSE(request_pdf_run_pause(*slot, "job-a:zh-CN", std::string("run-pdf-9")));
  EXPECT_FALSE(receiver.is_complete());
  EXPECT_TRUE(request_pdf_run_pause(*slot, "job-a:zh-CN", std::nullopt));
  EXPECT_TRUE(receiver.was_fired());
  EXPECT_TRUE(is_pdf_run_cancel_requested(*slot, "job-a:zh-CN", "run-pdf-1"));
  EXPECT_FALSE(is_pdf_run_cancel_requested(*slot, "job-a:zh-CN", "run-pdf-2"));
  // A sender offered after the request fires at once.
  auto [late_sender, late_receiver] = make_cancel_signal();
  set_pdf_run_waker(*slot, std::move(late_sender));
  EXPECT_TRUE(late_receiver.was_fired());
}

TEST(PdfRunSlot, WakersAreDroppedWithoutARunAndOnClear) {
  auto slot = new_pdf_translation_cancel_state();
  auto [sender, receiver] = make_cancel_signal();
  set_pdf_run_waker(*slot, std::move(sender));
  EXPECT_TRUE(receiver.is_complete());
  EXPECT_FALSE(receiver.was_fired());
  ASSERT_TRUE(try_begin_pdf_run(*slot, "job-a:en", "run-pdf-1"));
  auto [s2, r2] = make_cancel_signal();
  set_pdf_run_waker(*slot, std::move(s2));
  clear_pdf_run_waker(*slot);
  EXPECT_TRUE(r2.is_complete());
  EXPECT_FALSE(r2.was_fired());
}

TEST(PdfRunSlot, JobCancelMatchesTheWholeJobIdOnly) {
  auto slot = new_pdf_translation_cancel_state();
  ASSERT_TRUE(try_begin_pdf_run(*slot, "job-ab:en", "run-pdf-1"));
  EXPECT_FALSE(cancel_pdf_run_for_job(*slot, "job-a"));
  EXPECT_FALSE(is_pdf_run_cancel_requested(*slot, "job-ab:en", "run-pdf-1"));
  EXPECT_TRUE(cancel_pdf_run_for_job(*slot, "job-ab"));
  EXPECT_TRUE(is_pdf_run_cancel_requested(*slot, "job-ab:en", "run-pdf-1"));
}

}  // namespace
}  // namespace velmora::pdf
