/*
 * Exercises the state that holds the active PDF run and the one-shot signal that wakes a waiting
 * call. The tests put a run straight into the state through the access type, cancel it by job id,
 * then read the run's flag and the receiver together.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "pdf_pages/cancel_state.h"
#include "shared/pdf_slot_access.h"

namespace velmora::pdf_pages {
namespace {

using Access = PdfTranslationCancelStateTestAccess;

TEST(PdfTranslationCancelState, SessionIdNamesThisProcess) {
  auto state = new_pdf_translation_cancel_state(platform::process_environment());
  std::string prefix = "session-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(state->session_id().starts_with(prefix));
  EXPECT_TRUE(std::regex_match(state->session_id().substr(prefix.size()), std::regex("[1-9][0-9]*")));
  EXPECT_FALSE(Access::active_run(*state).has_value());
  EXPECT_FALSE(Access::run_in_progress(*state));
}

TEST(CancelPdfRunForJob, MatchesTheJobIdUpToTheColon) {
  PdfTranslationCancelState state("session-1-1");
  EXPECT_FALSE(state.cancel_job_run("job-1"));  // no run

  // The run's key is job id, colon, language. "job-1" is a plain prefix of "job-10:zh-CN", so a
  // prefix test without the colon would cancel another job's run.
  Access::active_run(state) = ActivePdfRun{"job-10:zh-CN", "run-pdf-1", false, std::nullopt};
  EXPECT_FALSE(state.cancel_job_run("job-1"));
  EXPECT_FALSE(Access::active_run(state)->cancel_requested);

  auto [sender, receiver] = make_cancel_signal();
  Access::active_run(state)->cancel_signal = std::move(sender);
  EXPECT_TRUE(state.cancel_job_run("job-10"));
  EXPECT_TRUE(Access::active_run(state)->cancel_requested);
  EXPECT_TRUE(receiver.is_complete());
  EXPECT_TRUE(receiver.was_fired());
  // A run without a waiting call is asked too.
  EXPECT_TRUE(state.cancel_job_run("job-10"));
}

TEST(CancelSignal, ADroppedSenderAlsoCompletesTheReceiver) {
  auto [sender, receiver] = make_cancel_signal();
  EXPECT_FALSE(receiver.wait_for(std::chrono::milliseconds(1)));
  { CancelSignalSender gone = std::move(sender); }
  EXPECT_TRUE(receiver.wait_for(std::chrono::milliseconds(1)));
  // Completion alone does not mean cancelled: a waiter also wakes when the sender is destroyed,
  // and was_fired() tells the two apart.
  EXPECT_FALSE(receiver.was_fired());
}

}  // namespace
}  // namespace velmora::pdf_pages
