#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "pdf_pages/cancel_state.h"

namespace velmora::pdf_pages {
namespace {

TEST(PdfTranslationCancelState, SessionIdNamesThisProcess) {
  auto state = new_pdf_translation_cancel_state();
  std::string prefix = "session-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(state->session_id().starts_with(prefix));
  EXPECT_TRUE(std::regex_match(state->session_id().substr(prefix.size()), std::regex("[1-9][0-9]*")));
  EXPECT_FALSE(state->active_run.has_value());
  EXPECT_FALSE(state->run_in_progress.load());
}

TEST(CancelPdfRunForJob, MatchesTheJobIdUpToTheColon) {
  PdfTranslationCancelState state("session-1-1");
  EXPECT_FALSE(cancel_pdf_run_for_job(state, "job-1"));  // no run

  state.active_run = ActivePdfRun{"job-10:zh-CN", "run-pdf-1", false, std::nullopt};
  EXPECT_FALSE(cancel_pdf_run_for_job(state, "job-1"));
  EXPECT_FALSE(state.active_run->cancel_requested);

  auto [sender, receiver] = make_cancel_signal();
  state.active_run->cancel_signal = std::move(sender);
  EXPECT_TRUE(cancel_pdf_run_for_job(state, "job-10"));
  EXPECT_TRUE(state.active_run->cancel_requested);
  EXPECT_TRUE(receiver.is_complete());
  EXPECT_TRUE(receiver.was_fired());
  // A run without a waiting call is asked too.
  EXPECT_TRUE(cancel_pdf_run_for_job(state, "job-10"));
}

TEST(CancelSignal, ADroppedSenderAlsoCompletesTheReceiver) {
  auto [sender, receiver] = make_cancel_signal();
  EXPECT_FALSE(receiver.wait_for(std::chrono::milliseconds(1)));
  { CancelSignalSender gone = std::move(sender); }
  EXPECT_TRUE(receiver.wait_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(receiver.was_fired());
}

}  // namespace
}  // namespace velmora::pdf_pages
