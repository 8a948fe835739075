// The prepare, render and dispose jobs against the raw stand-in worker, which answers each
// command from a scenario in its environment and logs the command lines it read.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "managed_pdf2zh/worker_jobs.h"
#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_start.h"
#include "managed_pdf2zh/worker_state.h"
#include "pdf_pages/cancel_signal.h"
#include "worker_test_support.h"
#include "shared/wait_for.h"

namespace velmora::managed_pdf2zh {
namespace {

using testing::WorkerTest;
using Kind = WorkerJobOutcome::Kind;

// The tests send prepare, render and dispose jobs to a scripted worker process and check the
// outcome, the published cache status and the worker state. A worker takes its script from
// RAW_WORKER_ANSWERS when it starts, so changing the answers needs a new worker. The slot in the
// app's states keeps the worker between jobs: a prepare or render that finds it empty starts one,
// and a job's own error leaves it in place. A worker that fails or is cancelled is taken out and
// replaced in the background, unless stop_requested is set. The last tests drive the pipe readers
// alone.
class WorkerJobTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    lay_out_raw_worker_pack();
  }
  void answers(const std::string& json) { ::setenv("RAW_WORKER_ANSWERS", json.c_str(), 1); }

  // The sender stays in scope for the whole call but is never fired, so cancelling plays no part
  // in these jobs.
  std::expected<PreparedPdfWindow, WorkerJobOutcome> prepare(json::Value request = json::Value(json::Object{})) {
    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    auto result = worker_prepare_pdf_window(*app_, std::move(request), sink_, receiver);
    return result;
  }
  // Without a pages vector the results are dropped, for tests that only want the outcome.
  WorkerJobOutcome render(std::vector<pdf_pages::PdfPageResult>* pages = nullptr) {
    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    json::Value request{json::Object{}};
    request.set("preparedRunId", "run-1");
    return worker_render_pdf_window(
        *app_, std::move(request), sink_,
        [pages](const pdf_pages::PdfPageResult& r) {
          if (pages) pages->push_back(r);
        },
        receiver);
  }
  std::string state() { return get_pdf2zh_worker_status(app_->states().get(managed_pdf2zh::kWorkerState)).state; }
  // The background restart after a kill has put a worker into the slot again.
  void wait_for_restart() {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(velmora::test::wait_until([&] { return state() == "ready"; }, std::chrono::seconds(30),
                                          "the restarted worker"));
  }

  std::vector<std::string> sink_lines_;
  // Each line is copied, as the view is only good for the length of the call.
  WorkerLineSink sink_ = [this](std::string_view line) { sink_lines_.emplace_back(line); };
};

TEST_F(WorkerJobTest, JobsAreNumberedPerWorkerAndWrittenAsSortedCompactLines) {
  json::Value request{json::Object{}};
  request.set("pages", json::Value(json::Array{json::Value(1)}));
  request.set("file", "/jobs/a/source.pdf");
  // The job's own command name wins over this one, as the first logged line shows.
  request.set("cmd", "ignored");
  auto prepared = prepare(std::move(request));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->prepared_run.prepared_run_id, "run-1");
  ASSERT_EQ(prepared->units.size(), 1u);
  EXPECT_EQ(prepared->cache_tier, "miss");
  EXPECT_EQ(prepared->timings_ms.layout, 2u);
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent).back(), R"({"readyJobIds":["job-1"]})");

  std::vector<pdf_pages::PdfPageResult> pages;
  EXPECT_EQ(render(&pages).kind, Kind::Completed);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].artifact_path, "/tmp/page-0001.pdf");
  worker_dispose_pdf_window(*app_, "run-1");

  auto lines = command_lines();
  ASSERT_EQ(lines.size(), 3u);
  // Keys come out sorted, not in the order they were set, and the id counts up over all kinds of
  // job: 1 for the prepare, 2 for the render, 3 for the dispose.
  EXPECT_EQ(lines[0], R"({"cmd":"prepare_pdf_window","file":"/jobs/a/source.pdf","id":"wjob-1","pages":[1]})");
  EXPECT_EQ(lines[1], R"({"cmd":"render_pdf_window","id":"wjob-2","preparedRunId":"run-1"})");
  EXPECT_EQ(lines[2], R"({"cmd":"dispose_pdf_window","id":"wjob-3","preparedRunId":"run-1"})");

  // A killed worker is replaced in the background; the new one counts from 1 again.
  app_->states().get(managed_pdf2zh::kWorkerState).lock_slot().worker().reset();  // the next worker reads new answers
  answers(R"({"render_pdf_window": [{"event": "fatal", "id": "wjob-77", "message": "boom"}]})");
  // The fatal event names job wjob-77, not this one, and still ends the render: it speaks for the
  // whole worker.
  WorkerJobOutcome fatal = render();
  EXPECT_EQ(fatal.kind, Kind::WorkerFailed);
  EXPECT_EQ(fatal.message, "boom");
  // The next prepare is meant to meet the restarted worker, so the test waits until that one is
  // ready.
  wait_for_restart();
  ASSERT_TRUE(prepare().has_value());
  // The closing quote is part of the pattern, so "wjob-10" would not match.
  EXPECT_NE(command_lines().back().find(R"("id":"wjob-1")"), std::string::npos) << command_lines().back();
}

TEST_F(WorkerJobTest, AnswersOfOtherJobsAreSkipped) {
  // Before its own answer the prepare is sent one without an id, one for wjob-9, a page result and
  // an unknown event. Had either foreign answer been taken, the run id would be "nope".
  answers(R"({"prepare_pdf_window": [
      "{\"event\": \"prepared_pdf_window\", \"preparedRun\": {\"preparedRunId\": \"nope\", \"sourcePageCount\": 1, \"pages\": [], \"unitCount\": 0, \"sourceChars\": 0}}",
      "{\"id\": \"wjob-9\", \"event\": \"prepared_pdf_window\", \"preparedRun\": {\"preparedRunId\": \"nope\", \"sourcePageCount\": 1, \"pages\": [], \"unitCount\": 0, \"sourceChars\": 0}}",
      "{\"id\": \"{id}\", \"event\": \"page_result\"}", "{\"id\": \"{id}\", \"event\": \"mystery\"}",
      "{\"id\": \"{id}\", \"event\": \"prepared_pdf_window\", \"preparedRun\": {\"preparedRunId\": \"mine\", \"sourcePageCount\": 1, \"pages\": [1], \"unitCount\": 0, \"sourceChars\": 0}}"],
    "render_pdf_window": [
      "{\"id\": \"{id}\", \"event\": \"page_result\"}",
      "{\"id\": \"other\", \"event\": \"page_result\", \"pageResult\": {\"pageNumber\": 9, \"status\": \"translated\", \"sourceUnitCount\": 0, \"translatedUnitCount\": 0, \"sourceChars\": 0, \"translatedChars\": 0, \"emptyTranslationCount\": 0, \"placeholderMismatchCount\": 0}}",
      "{\"event\": \"done\"}", {"stderr": 1}, "{\"id\": \"{id}\", \"event\": \"done\"}"]})");
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  // A minimal answer takes every default.
  EXPECT_EQ(prepared->prepared_run.prepared_run_id, "mine");
  EXPECT_TRUE(prepared->units.empty());
  EXPECT_FALSE(prepared->cache_hit);
  EXPECT_EQ(prepared->cache_tier, "miss");
  EXPECT_EQ(prepared->timings_ms, pdf_pages::PdfPrepareTimings{});
  // The answer names no cached keys, and the published list is empty, not left out.
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent).back(), R"({"readyJobIds":[]})");

  std::vector<pdf_pages::PdfPageResult> pages;
  EXPECT_EQ(render(&pages).kind, Kind::Completed);
  // The job's own page_result has no pageResult and page 9 belongs to another id, so neither
  // reaches the callback.
  EXPECT_TRUE(pages.empty());
}

TEST_F(WorkerJobTest, FailuresByKind) {
  // An error without an id counts for the prepare, though a prepared event without one is skipped.
  // The dispose differs: it passes over such an error and waits for its own.
  answers(R"({"prepare_pdf_window": ["{\"event\": \"error\", \"message\": \"invalid job json\"}"],
              "render_pdf_window": ["{\"id\": \"{id}\", \"event\": \"error\", \"cachedOwnerKeys\": [\"k\"]}"],
              "dispose_pdf_window": ["{\"event\": \"error\", \"message\": \"invalid job json\"}",
                                     "{\"id\": \"{id}\", \"event\": \"error\", \"message\": \"free failed\", \"cachedOwnerKeys\": [\"j\"]}"]})");
  auto prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind, Kind::JobFailed);
  EXPECT_EQ(prepared.error().message, "invalid job json");
  // The job failed but the worker did not, so it stays in the slot for the next job.
  EXPECT_EQ(state(), "ready");

  WorkerJobOutcome rendered = render();
  EXPECT_EQ(rendered.kind, Kind::JobFailed);
  // The error event carried no message, so a fixed text stands in for it.
  EXPECT_EQ(rendered.message, "未知 worker 错误");
  // The keys sent along with a render's error do not show up in its outcome.
  EXPECT_EQ(rendered.cached_owner_keys, std::nullopt);

  // The dispose skips the error without id and takes its own.
  worker_dispose_pdf_window(*app_, "run-1");
  // Although freeing the run failed, the keys in that error event are published.
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent).back(), R"({"readyJobIds":["j"]})");
  EXPECT_EQ(state(), "ready");

  answers(
      R"({"prepare_pdf_window": ["{\"id\": \"{id}\", \"event\": \"prepared_pdf_window\", \"cachedOwnerKeys\": [\"x\"]}"]})");
  EXPECT_TRUE(stop_pdf2zh_worker(*app_));  // new answers need a new worker
  prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, "PDF worker prepared event missing preparedRun.");
  EXPECT_EQ(state(), "ready");
  // The event lacks its preparedRun and fails the job, yet its cached keys are still taken over.
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent).back(), R"({"readyJobIds":["x"]})");
}

// The script passes one page, writes two lines to standard error and exits without a done event.
TEST_F(WorkerJobTest, AWorkerThatDiesMidRenderKeepsThePagesAlreadyPassed) {
  answers(R"({"render_pdf_window": [
      "{\"id\": \"{id}\", \"event\": \"page_result\", \"pageResult\": {\"pageNumber\": 1, \"status\": \"failed\", \"sourceUnitCount\": 0, \"translatedUnitCount\": 0, \"sourceChars\": 0, \"translatedChars\": 0, \"emptyTranslationCount\": 0, \"placeholderMismatchCount\": 0, \"error\": \"x\"}}",
      {"stderr": 2}, {"sleep": 0.5}, {"exit": 1}]})");
  app_->states().get(managed_pdf2zh::kWorkerState).stop_requested = true;  // no background restart here
  std::vector<pdf_pages::PdfPageResult> pages;
  WorkerJobOutcome outcome = render(&pages);
  EXPECT_EQ(outcome.kind, Kind::WorkerFailed);
  EXPECT_EQ(outcome.message, "worker 进程意外退出。");
  // The page's own status is "failed", but it is still a result and is passed on like the others;
  // only the worker's exit fails the job.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(sink_lines_, (std::vector<std::string>{"line 1", "line 2"}));
  // With a background restart allowed, the slot could be filled again before this is read.
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent).back(), R"({"readyJobIds":[]})");
}

// A page that never ends (a stuck page, a helper that never answers) would hold the run for
// good: the worker is ended once it has been silent too long, while words keep it alive.
TEST_F(WorkerJobTest, AWorkerSilentPastTheLimitIsEndedAndWordsKeepItAlive) {
  // The render lasts about 3 seconds, twice this limit, but no gap is longer than 1 second. So the
  // limit runs from the last output, and standard error counts as output.
  env_.shorten(platform::Wait::worker_silence, std::chrono::milliseconds(1500));
  answers(R"({"render_pdf_window": [{"stderr": 1}, {"sleep": 1}, {"stderr": 1}, {"sleep": 1}, {"stderr": 1},
      {"sleep": 1}, "{\"id\": \"{id}\", \"event\": \"done\", \"resultCount\": 0}"],
      "prepare_pdf_window": [{"sleep": 60}]})");
  EXPECT_EQ(render().kind, Kind::Completed) << "a worker that keeps talking is never ended";

  const auto started = std::chrono::steady_clock::now();
  auto prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind, Kind::WorkerFailed);
  // The limit of 1500 ms is named in whole seconds, rounded down to 1.
  EXPECT_EQ(prepared.error().message, "worker 进程 1 秒没有回应，已将其结束。");
  // Well below the scripted sleep of 60 seconds, so it was the limit that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  wait_for_restart();
}

// A worker that never gets ready held a job for two start limits, the background start's and
// then its own, while the message named one: the job waiting on a start that failed takes its
// failure.
TEST_F(WorkerJobTest, AJobThatWaitedOnAFailedStartTakesItsFailure) {
  ::setenv("RAW_WORKER_STARTUP", R"([{"sleep": 60}])", 1);
  env_.shorten(platform::Wait::worker_ready, std::chrono::milliseconds(1500));
  // Atomic, because the background start and the job may spawn from different threads.
  std::atomic<int> spawns{0};
  // Counts the start and then does the real one, so the worker's behaviour is unchanged.
  env_.spawn_with([&](const process::SpawnOptions& options) {
    ++spawns;
    return process::spawn(options);
  });
  ensure_pdf2zh_worker_task(*app_);
  // Only once the start is under way can the job be sure to wait on it, rather than begin one
  // itself.
  ASSERT_TRUE(velmora::test::wait_until([&] { return state() == "starting"; }, std::chrono::seconds(30),
                                        "the background start"));
  auto prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind, Kind::StartFailed);
  EXPECT_EQ(prepared.error().message, "pdf2zh worker 启动超时 (1 秒)。");
  // One spawn in all: the job took over the failure and made no second attempt.
  EXPECT_EQ(spawns.load(), 1);
  // A later job starts the worker again.
  ::unsetenv("RAW_WORKER_STARTUP");
  // The failure is not remembered: with the slow startup script gone, the next job spawns again
  // and succeeds.
  EXPECT_TRUE(prepare().has_value());
  EXPECT_EQ(spawns.load(), 2);
}

TEST_F(WorkerJobTest, CancelKillsAHealthyWorkerAndAFreshOneStarts) {
  answers(R"({"prepare_pdf_window": [{"sleep": 30}]})");
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  // The prepare blocks this thread, so the cancel has to come from another. It waits for
  // "translating" so that it hits a busy worker and not one still starting. The check is an
  // EXPECT, so the signal is fired even if the wait fails.
  std::thread canceller([&] {
    EXPECT_TRUE(velmora::test::wait_until([&] { return state() == "translating"; }, std::chrono::seconds(30),
                                          "the worker busy with the job"));
    sender.fire();
  });
  auto prepared = worker_prepare_pdf_window(*app_, json::Value(json::Object{}), sink_, receiver);
  // Joined before the first ASSERT, since returning with a thread still joinable would end the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind, Kind::Cancelled);
  wait_for_restart();
}

// With an empty slot there is no run to free, so the dispose neither starts a worker nor publishes
// a status.
TEST_F(WorkerJobTest, ADisposeWithoutWorkerStartsNothing) {
  worker_dispose_pdf_window(*app_, "run-1");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(command_lines().empty());
}

TEST_F(WorkerJobTest, AWriteToADeadWorkerFailsWithoutASignal) {
  // Exit code 0 makes no difference: a worker that leaves without answering fails the job.
  answers(R"({"prepare_pdf_window": [{"exit": 0}]})");
  // Keeps the background restart from filling the slot that is checked to be empty below.
  app_->states().get(managed_pdf2zh::kWorkerState).stop_requested = true;
  EXPECT_FALSE(prepare().has_value());
  // The slot is empty again; a dead worker left in a slot is found out by the next write.
  {
    // The slot's lock lasts until the end of this block; the next prepare needs the slot itself.
    auto slot = app_->states().get(managed_pdf2zh::kWorkerState).lock_slot();
    EXPECT_EQ(slot.worker(), nullptr);
  }
  answers("{}");
  // stop_requested was set above, and a job that needs a worker still gets one.
  ASSERT_TRUE(prepare().has_value());
  {
    auto slot = app_->states().get(managed_pdf2zh::kWorkerState).lock_slot();
    ASSERT_NE(slot.worker(), nullptr);
    // Ends the process but leaves its entry in the slot, so the next job takes it for a usable
    // worker and fails on the write.
    kill_pdf2zh_worker_process(*slot.worker());
  }
  auto after = prepare();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, Kind::WorkerFailed);
  // Only the start is compared, because the system's own error text follows.
  EXPECT_TRUE(after.error().message.starts_with("写入 worker 任务失败: ")) << after.error().message;
}

// "a\r\nb\nc" gives three lines: "\r\n" does not add an empty one between a and b, and c is
// delivered although no break follows it.
TEST(WorkerStderrReader, SplitsAtEitherBreakAndKeepsAnUnfinishedLastLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto inbox = std::make_shared<WorkerInbox>();
  std::thread reader(read_pdf2zh_worker_stderr, fds[0], inbox);
  const std::string bytes = "a\r\nb\nc";
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // The reader ends only when the write end is closed; with it still open, this join would wait
  // for good.
  reader.join();
  EXPECT_EQ(std::vector<std::string>(inbox->lines.begin(), inbox->lines.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(inbox->lines_closed);
}

// Whatever the worker writes, the core holds a bounded share of it: a protocol line without end
// stops the reading at its limit (and so the worker, which then meets a closed pipe) with why; a
// standard-error line keeps its start; lines around them still arrive.
TEST(WorkerOutputReaders, HoldOnlyABoundedShareOfWhatTheWorkerWrites) {
  ::signal(SIGPIPE, SIG_IGN);
  // `bytes`, then `endless` again and again (up to 64 MiB) while the reader reads.
  const auto feed = [](auto read, const std::string& bytes, const std::string& endless = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto inbox = std::make_shared<WorkerInbox>();
    std::thread reader(read, fds[0], inbox);
    std::size_t written = 0;
    // Writes bytes once and then endless over and over; without an endless piece the loop stops
    // after the first. The cap of 64 MiB ends it even if the reader never stops.
    for (const std::string* piece = &bytes; !piece->empty() && written < (std::size_t{64} << 20); piece = &endless) {
      const ssize_t n = ::write(fds[1], piece->data(), piece->size());
      // Once the reader has closed its end, the write returns an error here. That needs SIGPIPE to
      // be ignored, as the signal would otherwise end the test program.
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    reader.join();
    return std::pair{inbox, written};
  };

  const std::string pong = "{\"id\": \"wjob-1\", \"event\": \"pong\"}\n";
  // The unreadable line in the middle is dropped without ending the reading, so both events around
  // it arrive.
  auto [events, fed] = feed(read_pdf2zh_worker_stdout, pong + "junk\n" + pong);
  EXPECT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events_failure, "");

  // One good line, then pieces of 1 MiB without a line break, which to the reader are a single
  // line that never ends.
  auto [flooded, flood_bytes] = feed(read_pdf2zh_worker_stdout, pong, std::string(1 << 20, 'x'));
  // The event read before the flood is kept; the failure closes the stream but does not empty the
  // inbox.
  EXPECT_EQ(flooded->events.size(), 1u);
  EXPECT_TRUE(flooded->events_closed);
  EXPECT_EQ(flooded->events_failure, kProtocolLineTooLongText);
  // The 4 MiB on top leave room for the piece being written and for what the pipe still holds when
  // the reader stops.
  EXPECT_LT(flood_bytes, kMaxProtocolLineBytes + (std::size_t{4} << 20)) << "the reader stopped at its limit";

  auto [lines, line_bytes] = feed(read_pdf2zh_worker_stderr, std::string(10000, 'e') + "\nnext\n");
  ASSERT_EQ(lines->lines.size(), 2u);
  // Of the 10000 bytes only the first kMaxStderrLineBytes are kept, with a mark for the cut.
  // Unlike an overlong protocol line this ends nothing: the rest is skipped and "next" arrives
  // whole.
  EXPECT_EQ(lines->lines.front(), std::string(kMaxStderrLineBytes, 'e') + "…");
  EXPECT_EQ(lines->lines.back(), "next");
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
