#include <gtest/gtest.h>

#include "pdf_pages/cancel_state.h"

namespace velmora::pdf_runs {
namespace {

TEST(PdfRunSlot, AdmitsOneRunAtATimeUntilItEnds) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state();
  EXPECT_TRUE(slot->session_id().starts_with("session-"));
  ASSERT_TRUE(pdf_pages::try_begin_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  EXPECT_TRUE(slot->run_in_progress.load());
  EXPECT_FALSE(pdf_pages::try_begin_pdf_run(*slot, "job-b:en", "run-pdf-2"));
  EXPECT_TRUE(pdf_pages::is_active_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  pdf_pages::end_pdf_run(*slot);
  EXPECT_FALSE(slot->run_in_progress.load());
  EXPECT_FALSE(pdf_pages::is_active_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  EXPECT_TRUE(pdf_pages::try_begin_pdf_run(*slot, "job-b:en", "run-pdf-2"));
}

TEST(PdfRunSlot, APauseReachesTheWaitingEngineCallAndLaterOnes) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state();
  ASSERT_TRUE(pdf_pages::try_begin_pdf_run(*slot, "job-a:zh-CN", "run-pdf-1"));
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  pdf_pages::set_pdf_run_waker(*slot, std::move(sender));
  EXPECT_FALSE(receiver.is_complete());
  // Another run id of the same key stops nothing.
  EXPECT_FALSE(pdf_pages::request_pdf_run_pause(*slot, "job-a:zh-CN", std::string("run-pdf-9")));
  EXPECT_FALSE(receiver.is_complete());
  EXPECT_TRUE(pdf_pages::request_pdf_run_pause(*slot, "job-a:zh-CN", std::nullopt));
  EXPECT_TRUE(receiver.was_fired());
  EXPECT_TRUE(pdf_pages::is_pdf_run_cancel_requested(*slot, "job-a:zh-CN", "run-pdf-1"));
  EXPECT_FALSE(pdf_pages::is_pdf_run_cancel_requested(*slot, "job-a:zh-CN", "run-pdf-2"));
  // A sender offered after the request fires at once.
  auto [late_sender, late_receiver] = pdf_pages::make_cancel_signal();
  pdf_pages::set_pdf_run_waker(*slot, std::move(late_sender));
  EXPECT_TRUE(late_receiver.was_fired());
}

TEST(PdfRunSlot, WakersAreDroppedWithoutARunAndOnClear) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state();
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  pdf_pages::set_pdf_run_waker(*slot, std::move(sender));
  EXPECT_TRUE(receiver.is_complete());
  EXPECT_FALSE(receiver.was_fired());
  ASSERT_TRUE(pdf_pages::try_begin_pdf_run(*slot, "job-a:en", "run-pdf-1"));
  auto [s2, r2] = pdf_pages::make_cancel_signal();
  pdf_pages::set_pdf_run_waker(*slot, std::move(s2));
  pdf_pages::clear_pdf_run_waker(*slot);
  EXPECT_TRUE(r2.is_complete());
  EXPECT_FALSE(r2.was_fired());
}

TEST(PdfRunSlot, JobCancelMatchesTheWholeJobIdOnly) {
  auto slot = pdf_pages::new_pdf_translation_cancel_state();
  ASSERT_TRUE(pdf_pages::try_begin_pdf_run(*slot, "job-ab:en", "run-pdf-1"));
  EXPECT_FALSE(pdf_pages::cancel_pdf_run_for_job(*slot, "job-a"));
  EXPECT_FALSE(pdf_pages::is_pdf_run_cancel_requested(*slot, "job-ab:en", "run-pdf-1"));
  EXPECT_TRUE(pdf_pages::cancel_pdf_run_for_job(*slot, "job-ab"));
  EXPECT_TRUE(pdf_pages::is_pdf_run_cancel_requested(*slot, "job-ab:en", "run-pdf-1"));
}

}  // namespace
}  // namespace velmora::pdf_runs
