// Text runs over a job's segments against the loopback stand-in for the RWKV batch service.
#include "rwkv_api/text_run.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "app/headless_shell.h"
#include "fixtures.h"
#include "platform/json/reader.h"
#include "shared/peak_memory.h"
#include "shared/sanitized_build.h"
#include "shared/test_environment.h"
#include "shared/wait_for.h"
#include "velmora_jobs/store/app_store.h"

namespace velmora::rwkv_api {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using peers::RwkvReplyScript;
using State = RwkvTranslationRunState;

// Drives translation runs end to end against a local server whose replies a test can script. A
// test writes a job, sets the replies, starts a run through the shared shell and registry, and
// then compares the returned snapshot, the registry's status and the stored segments, which have
// to agree. A run blocks its caller, so tests that look or interfere in the middle start it on
// another thread and use the server's request count as the point of synchronisation. GoogleTest
// builds a new fixture for each test, so no run id or request count carries over from one test to
// the next.
class TextRun : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = test::start_stand_in();
    shell_ = std::make_unique<app::HeadlessShell>();
  }
  void TearDown() override {
    // The shell goes before the server, and both go before the base class tears down what it set
    // up, the reverse of the order in SetUp.
    shell_.reset();
    server_.reset();
    TempHome::TearDown();
  }

  // Needs a started server, since the base URL is read from it here. The ten-second timeout is far
  // above the scripted one-second delays, so a test that wants a timeout has to lower it. Tests
  // change single fields of the returned request to reach one branch at a time.
  RwkvTranslationRunStartRequest request(std::vector<std::string> ids, std::size_t batch_size = 2) const {
    RwkvTranslationRunStartRequest r;
    r.run_id = "run-1";
    r.job_id = std::string(test::kJobId);
    r.translation_file_id = std::string(test::kFileId);
    r.source_segment_ids = std::move(ids);
    r.base_url = server_->base_url();
    r.endpoint = "/v1/batch/completions";
    r.internal_token = "tok";
    r.body_password = "pw";
    r.timeout_ms = 10'000;
    r.target_lang = "zh-CN";
    r.batch_size = batch_size;
    return r;
  }
  // Both ends are included: ids(3, 4) gives "s3" and "s4". Names count from 1 while the loaded
  // segment vectors count from 0, so "s3" is found at index 2.
  static std::vector<std::string> ids(std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i <= to; ++i) out.push_back("s" + std::to_string(i));
    return out;
  }

  std::expected<RwkvTranslationRunSnapshot, std::string> run(const RwkvTranslationRunStartRequest& r) {
    return start_rwkv_translation_run(*shell_, registry_, r);
  }
  // The request is copied into the task, so a temporary passed by a test may die at once. The
  // future of std::async waits in its destructor; a test that leaves early on a failed assertion
  // therefore still waits for its run before TearDown resets the shell and server that the run
  // uses.
  std::future<std::expected<RwkvTranslationRunSnapshot, std::string>> run_async(RwkvTranslationRunStartRequest r) {
    return std::async(std::launch::async, [this, r] { return run(r); });
  }
  // Loads through the store on every call instead of trusting a run's snapshot, which makes it an
  // independent check of what was written. A load error throws from value() and fails the test.
  std::vector<jobs::TranslationSegment> on_disk() const {
    return jobs::load_translation_segments(jobs_dir() / test::kJobId, test::kFileId, jobs::app_store(*shell_).tables)
        .value();
  }
  // Takes the first record of the job's list; at() throws on an empty list, so a lost record shows
  // up as a failure and not as undefined behaviour.
  jobs::VelmoraTranslationFile record_on_disk() const {
    return jobs::read_translation_files(jobs_dir() / test::kJobId, jobs::app_store(*shell_).tables).value().at(0);
  }
  // Waits until the stand-in has received `n` requests.
  void wait_for_requests(std::size_t n) const {
    // A fatal assertion returns from this helper only. After a timeout the test is marked failed
    // but its body goes on, so later checks may fail as a consequence. The count is of all
    // requests since the server started, not since the last script.
    ASSERT_TRUE(velmora::test::wait_until([&] { return server_->request_count() >= n; }, 30s,
                                          std::to_string(n) + " requests at the stand-in"));
  }
  // Standard error is captured around the call to keep what is written meanwhile out of the test
  // output. The cancel itself only has to be accepted here; callers learn from the run's future
  // when it has ended.
  void cancel(std::string_view run_id) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(registry_.cancel(run_id).has_value());
    ::testing::internal::GetCapturedStderr();
  }

  std::unique_ptr<peers::RwkvBatchServer> server_;
  std::unique_ptr<app::HeadlessShell> shell_;
  RwkvTranslationRunRegistry registry_;
};

TEST_F(TextRun, TranslatesInBatchesAndStoresTheFileAfterEveryBatch) {
  // Five segments in batches of two give {s1, s2}, {s3, s4} and {s5}, hence the three requests
  // counted below.
  test::write_simple_job(jobs_dir(), 5);
  // The second batch is slow, so the state between batches can be looked at.
  server_->script({RwkvReplyScript{}, RwkvReplyScript{.delay_before_head = 1s}});
  // Only two replies are scripted; the third request is past the end of the script and gets the
  // server's ordinary answer, as the completed run shows.
  auto answer = run_async(request(ids(1, 5)));

  // The second request can only arrive once the first batch is stored and the second is marked as
  // being translated. Its one-second delay holds that state while the checks below read it.
  wait_for_requests(2);
  auto status = registry_.status("run-1");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, State::Running);
  EXPECT_EQ(status->message, "正在翻译当前批次。");
  EXPECT_EQ(status->completed_segment_ids, ids(1, 2));
  const auto mid = on_disk();
  // One segment of each batch is looked at: index 0 is finished, index 2 is in flight and index 4
  // has not been reached.
  EXPECT_EQ(mid[0].status, "done");
  EXPECT_EQ(mid[0].translated_text, "[Chinese] text 1");
  EXPECT_EQ(mid[2].status, "translating");
  EXPECT_EQ(mid[4].status, "pending");
  EXPECT_EQ(record_on_disk().status, "translating");
  // What a poll sees is what is stored.
  EXPECT_EQ(*status->segments, mid);
  EXPECT_EQ(*status->translation_file, record_on_disk());

  auto result = answer.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state, State::Completed);
  EXPECT_EQ(result->message, "翻译运行完成。");
  EXPECT_EQ(result->completed_segment_ids, ids(1, 5));
  EXPECT_TRUE(result->failed_segment_ids.empty());
  EXPECT_EQ(*result->segments, on_disk());
  EXPECT_EQ(result->translation_file->status, "translated");
  EXPECT_EQ(record_on_disk(), *result->translation_file);

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].contents,
            (std::vector<std::string>{"English: text 1\n\nChinese:", "English: text 2\n\nChinese:"}));
  EXPECT_EQ(requests[2].contents.size(), 1u);
  EXPECT_EQ(requests[0].token, "tok");
  // The registry keeps the final snapshot after the run has ended, so a late poll sees the same
  // outcome the caller got.
  EXPECT_EQ(registry_.status("run-1").value(), *result);
}

TEST_F(TextRun, UsesTheLanguagesAsGivenAndOneBatchWhenItFits) {
  test::write_simple_job(jobs_dir(), 3);
  // A batch size of 10 exceeds the three segments, so a single request has to carry them all.
  auto r = request(ids(1, 3), 10);
  r.target_lang = "ja";
  r.source_lang = "fr";
  // The blanks around the id are deliberate: a run id must not be blank, but it is kept untrimmed,
  // and the lookup at the end uses the same spelling.
  r.run_id = "  spaced  ";
  auto result = run(r);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->run_id, "  spaced  ");
  ASSERT_EQ(server_->request_count(), 1u);
  // The codes "fr" and "ja" reach the prompt as English language names, and index 2 is the last of
  // the three segments.
  EXPECT_EQ(server_->requests()[0].contents[2], "French: text 3\n\nJapanese:");
  // A run in another language than its file's keeps the file's record, so every write found it.
  EXPECT_EQ(result->translation_file->id, test::kFileId);
  EXPECT_EQ(result->translation_file->target_lang, "zh-CN");
  EXPECT_TRUE(registry_.status("  spaced  ").has_value());
}

TEST_F(TextRun, WithNothingPendingRewritesTheFileOnceAndSendsNothing) {
  test::write_simple_job(jobs_dir(), 2);
  // An empty id list is a valid request. It ends as Completed with its own message instead of
  // being refused.
  auto result = run(request({}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state, State::Completed);
  EXPECT_EQ(result->message, "没有需要翻译的文本。");
  EXPECT_TRUE(result->completed_segment_ids.empty());
  EXPECT_EQ(server_->request_count(), 0u);
  const auto record = record_on_disk();
  // The changed stamp is the evidence that the record was written although no batch ran.
  EXPECT_NE(record.updated_at, "1");
  EXPECT_FALSE(record.exported_at.has_value());
}

TEST_F(TextRun, TheFirstFailedBatchEndsTheRun) {
  test::write_simple_job(jobs_dir(), 6);
  // The first batch succeeds and the second gets the 500. That leaves three outcomes in one job:
  // s1 and s2 done, s3 and s4 failed, s5 and s6 still pending.
  server_->script({RwkvReplyScript{}, RwkvReplyScript{.status = 500, .body = "{\"error\":\"busy\"}"}});
  auto result = run(request(ids(1, 6)));
  // A refused batch is not an error of the call: the expected holds a snapshot whose state is
  // Failed. The error side is for runs that could not be started or stored.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state, State::Failed);
  EXPECT_EQ(result->message, "RWKV API 返回 HTTP 500。");
  EXPECT_EQ(result->completed_segment_ids, ids(1, 2));
  EXPECT_EQ(result->failed_segment_ids, ids(3, 4));
  EXPECT_EQ(server_->request_count(), 2u);  // the third batch is never sent
  const auto disk = on_disk();
  EXPECT_EQ(disk[1].status, "done");
  EXPECT_EQ(disk[2].status, "failed");
  EXPECT_EQ(disk[2].error, "RWKV API 返回 HTTP 500。");
  EXPECT_FALSE(disk[2].translated_text.has_value());
  EXPECT_EQ(disk[4].status, "pending");
  EXPECT_EQ(record_on_disk().status, "failed");
}

// A status that says the settings ask for what the service will not do is a code the window
// opens the engine settings on; a busy or broken service is not.
TEST_F(TextRun, AFailedRunCarriesTheCodeOfTheServicesRefusal) {
  // The split is not simply 4xx against 5xx: 429 is a client status, yet it maps to Generic like
  // 500.
  const std::pair<std::uint16_t, commands::ErrorCode> cases[] = {
      {401, commands::ErrorCode::ServiceRefused}, {404, commands::ErrorCode::ServiceRefused},
      {413, commands::ErrorCode::ServiceRefused}, {429, commands::ErrorCode::Generic},
      {500, commands::ErrorCode::Generic},
  };
  test::write_simple_job(jobs_dir(), 2);
  // The job is written once, so later rounds start from segments the previous round left failed,
  // under the same run id. Each round must replace the earlier message and code with its own.
  for (const auto& [status, code] : cases) {
    server_->script({RwkvReplyScript{.status = status, .body = "{}"}});
    auto result = run(request(ids(1, 2)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->message, "RWKV API 返回 HTTP " + std::to_string(status) + "。");
    EXPECT_EQ(result->error_code, code) << status;
  }
}

TEST_F(TextRun, BadRepliesAndTimeOutsFailTheBatch) {
  struct Case {
    const char* name;
    RwkvReplyScript script;
    std::uint64_t timeout_ms;
    std::string message_prefix;
  };
  // The prefix tells how far the exchange got. With a 300 ms limit and a 3 s delay, a missing head
  // is reported as a failed request, while a head followed by a stalled body is reported as an
  // unreadable response, the same as a truncated one. The malformed body arrives whole and fails
  // only in the parser.
  const Case cases[] = {
      {"malformed", {.body = "<html>oops</html>"}, 10'000, "RWKV API 响应格式不可用: JSON parse failed: "},
      {"truncated", {.truncate = true}, 10'000, "无法读取 RWKV API 响应: "},
      {"truncated stream",
       {.form = RwkvReplyScript::Form::Stream, .truncate = true},
       10'000,
       "无法读取 RWKV API 响应: "},
      {"slow head", {.delay_before_head = 3s}, 300, "RWKV API 请求失败: "},
      {"stalled body", {.delay_inside_body = 3s}, 300, "无法读取 RWKV API 响应: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the job again resets the segments, so the "failed" read at the end of the round
    // comes from this case and not from the one before.
    test::write_simple_job(jobs_dir(), 2);
    server_->script({c.script});
    auto r = request(ids(1, 2));
    r.timeout_ms = c.timeout_ms;
    auto result = run(r);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->state, State::Failed);
    EXPECT_TRUE(result->message.starts_with(c.message_prefix)) << result->message;
    EXPECT_EQ(on_disk()[0].status, "failed");
  }
}

// What a hostile or broken service answers never becomes a finished translation: the batch
// fails, its segments are kept as failed (and a later run retries them), and an answer without
// end is stopped at its bound.
TEST_F(TextRun, AnswersThatCannotBeKeptLeaveTheSegmentsFailed) {
  auto reply = [](std::string first, std::string second = "好") {
    return R"({"choices":[{"index":0,"message":{"content":")" + first + R"("}},{"index":1,"message":{"content":")" +
           second + R"("}}]})";
  };
  struct Case {
    const char* name;
    RwkvReplyScript script;
    std::string message;
  };
  // Two different bounds are exercised. A translation of 100,000 bytes still fits the limit on the
  // whole reply and is refused for its length against the source. Two texts of 1 MiB each already
  // break the reply limit, so they fail while being read, as do the floods.
  const Case cases[] = {
      {"invalid UTF-8",
       {.body = reply("\xE4\xBD\xA0\xFF\xFE")},
       "无法读取 RWKV API 响应: 服务返回的内容不是有效的 UTF-8 文本"},
      {"NUL escaped in JSON",
       {.body = reply("a\\u0000b")},
       "RWKV API 返回的译文不可用: 第 1 条译文含有控制字符 U+0000"},
      {"other control character",
       {.body = reply("ok", "x\\u001bY")},
       "RWKV API 返回的译文不可用: 第 2 条译文含有控制字符 U+001B"},
      {"DEL", {.body = reply("ok", "x\x7f")}, "RWKV API 返回的译文不可用: 第 2 条译文含有控制字符 U+007F"},
      {"far longer than its source",
       {.body = reply(std::string(100'000, 'a'))},
       "RWKV API 返回的译文不可用: 第 1 条译文过长（100000 字节，原文只有 "},
      {"1 MB for each sentence",
       {.body = reply(std::string(1 << 20, 'a'), std::string(1 << 20, 'b'))},
       "无法读取 RWKV API 响应: 服务返回的内容超过 "},
      {"500 MB", {.flood_bytes = std::uint64_t{500} << 20}, "无法读取 RWKV API 响应: 服务返回的内容超过 "},
      {"endless", {.flood_endless = true}, "无法读取 RWKV API 响应: 服务返回的内容超过 "},
  };
  const std::uint64_t resident = velmora::test::resident_memory_mib();
  // Resetting the peak after the baseline is taken limits the measurement to the loop below,
  // leaving out whatever earlier tests in this process used.
  velmora::test::reset_peak_memory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_simple_job(jobs_dir(), 2);
    server_->script({c.script});
    auto result = run(request(ids(1, 2)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->state, State::Failed);
    EXPECT_TRUE(result->message.starts_with(c.message)) << result->message;
    EXPECT_TRUE(result->completed_segment_ids.empty());
    // Both segments must be failed even where only one text was bad, as in the cases whose first
    // text is a plain "ok": a batch is kept or rejected as a whole.
    for (const jobs::TranslationSegment& segment : on_disk()) {
      EXPECT_EQ(segment.status, "failed");
      EXPECT_EQ(segment.error, result->message);
      EXPECT_FALSE(segment.translated_text.has_value());
    }
  }
  if constexpr (!velmora::test::kAddressSanitized) {
    // The bound lies below the 500 MiB flood, so collecting that reply in memory before checking
    // its size would break it.
    EXPECT_LT(velmora::test::peak_memory_mib(), 300u);
  } else {
    // The instrumented build adds shadow memory and its quarantine of freed blocks to the
    // process: held to its growth, which a reply read whole (500 MB) would still pass.
    EXPECT_LT(velmora::test::peak_memory_mib() - resident, 300u) << resident << " MiB before";
  }

  // Failed like any other failure: the next run translates them.
  auto retried = run(request(ids(1, 2)));
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(retried->state, State::Completed) << retried->message;
  EXPECT_EQ(on_disk()[0].status, "done");
}

TEST_F(TextRun, ACancelDuringABatchPutsItBackToPending) {
  test::write_simple_job(jobs_dir(), 4);
  // The second request is never answered. Without the cancel it would end only at the ten-second
  // timeout of the request.
  server_->script({RwkvReplyScript{}, RwkvReplyScript{.hang = true}});
  auto answer = run_async(request(ids(1, 4)));
  wait_for_requests(2);
  // The clock is read before the cancel, so the measured time includes the call itself as well as
  // the run's way out.
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel("run-1");
  auto result = answer.get();
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(result.has_value()) << result.error();
  // Well within the hanging server's patience: the flag was seen while the request waited.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(result->state, State::Cancelled);
  EXPECT_EQ(result->message, "翻译已停止，当前批次已恢复为待翻译。");
  EXPECT_EQ(result->completed_segment_ids, ids(1, 2));
  const auto disk = on_disk();
  // The reset to pending has to be written to the store, not just reported in the snapshot.
  EXPECT_EQ(disk, *result->segments);
  EXPECT_EQ(disk[0].status, "done");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(disk[i].status, "pending");
    EXPECT_FALSE(disk[i].translated_text.has_value());
    EXPECT_FALSE(disk[i].error.has_value());
  }
  // Still two requests: the cancelled batch is not sent again.
  EXPECT_EQ(server_->request_count(), 2u);
}

TEST_F(TextRun, ACancelDuringAForcedRunKeepsTheTextTheBatchHad) {
  test::write_simple_job(jobs_dir(), 4);
  // This first run gives all four segments a text. Naming the same ids again later is what forces
  // them to be translated anew.
  ASSERT_TRUE(run(request(ids(1, 4))).has_value());
  const auto before = on_disk();
  ASSERT_EQ(before[2].status, "done");
  // One entry edited by hand, one failed: each goes back to exactly what it held.
  auto segments = before;
  segments[2].status = "edited";
  segments[2].translated_text = "mine";
  ASSERT_TRUE(
      jobs::write_translation_segments(jobs_dir() / test::kJobId, test::kFileId, segments, jobs::app_store(*shell_))
          .has_value());

  server_->script({RwkvReplyScript{}, RwkvReplyScript{.hang = true}});
  auto answer = run_async(request(ids(1, 4)));
  // The count includes the two requests of the first run, so the hanging second batch of this run
  // is request number four. Waiting for two would return at once and cancel too early.
  wait_for_requests(4);
  cancel("run-1");
  auto result = answer.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state, State::Cancelled);
  const auto disk = on_disk();
  EXPECT_EQ(disk, *result->segments);
  // The status has to come back together with the text: resetting the batch to pending would lose
  // the mark of a manual edit.
  EXPECT_EQ(disk[2].status, "edited");
  EXPECT_EQ(disk[2].translated_text, "mine");
  EXPECT_EQ(disk[3].status, "done");
  EXPECT_EQ(disk[3].translated_text, before[3].translated_text);
}

// A failed batch takes no translation away either: entries that held text keep it, the others
// are "failed" with the batch's error, and the run still reports the whole batch as failed.
TEST_F(TextRun, AFailedBatchOfAForcedRunKeepsTheTextTheBatchHad) {
  test::write_simple_job(jobs_dir(), 4);
  server_->script({RwkvReplyScript{}});
  // Only s1 and s2 are translated here, so the next run meets a mix of segments with and without a
  // text.
  ASSERT_TRUE(run(request(ids(1, 2))).has_value());
  auto segments = on_disk();
  ASSERT_EQ(segments[1].status, "done");
  segments[1].status = "edited";
  segments[1].translated_text = "mine";
  ASSERT_TRUE(
      jobs::write_translation_segments(jobs_dir() / test::kJobId, test::kFileId, segments, jobs::app_store(*shell_))
          .has_value());
  const auto before = on_disk();

  server_->script({RwkvReplyScript{.status = 500, .body = "{\"error\":\"down\"}"}});
  // Batch size 4 puts all the segments into one request, so the single failure hits both kinds at
  // once.
  auto result = run(request(ids(1, 4), 4));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state, State::Failed);
  EXPECT_EQ(result->failed_segment_ids, ids(1, 4));
  const auto disk = on_disk();
  EXPECT_EQ(disk, *result->segments);
  EXPECT_EQ(disk[0].status, "done");
  EXPECT_EQ(disk[0].translated_text, before[0].translated_text);
  EXPECT_EQ(disk[1].status, "edited");
  EXPECT_EQ(disk[1].translated_text, "mine");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(disk[i].status, "failed");
    EXPECT_EQ(disk[i].error, "RWKV API 返回 HTTP 500。");
    EXPECT_FALSE(disk[i].translated_text.has_value());
  }
}

TEST_F(TextRun, RefusesBadRequestsBeforeRegistering) {
  // A null change or damage means that side stays valid, so a case breaks the request or the
  // stored job. A prefix is enough for errors that go on with details.
  struct Case {
    const char* name;
    std::function<void(RwkvTranslationRunStartRequest&)> change;
    std::function<void(const fs::path&)> damage;
    std::string error_prefix;
  };
  // The first case breaks two rules at once. Its expected message fixes the order of the checks:
  // the run id is looked at before the batch size.
  const Case cases[] = {
      {"blank run id before the batch size",
       [](auto& r) {
         r.run_id = " \t";
         r.batch_size = 0;
       },
       nullptr, "翻译运行 id 不能为空。"},
      {"batch size 0", [](auto& r) { r.batch_size = 0; }, nullptr, "翻译批次大小必须大于 0。"},
      {"unsafe job id", [](auto& r) { r.job_id = "../job-1"; }, nullptr, "项目 id 不安全。"},
      {"missing segment file", nullptr,
       [](const fs::path& job) { fs::remove(job / "translations" / "tr-file-1-zh-cn.json"); }, "无法读取 JSON 文件 "},
      {"no record of the file", nullptr, [](const fs::path& job) { fs::remove(job / "translation_files.json"); },
       "译文文件不存在，无法保存翻译运行状态。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is written anew in each round, which brings back the file the previous case may have
    // removed.
    const fs::path job = test::write_simple_job(jobs_dir(), 2);
    if (c.damage) c.damage(job);
    auto r = request(ids(1, 2));
    if (c.change) c.change(r);
    auto result = run(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    // A refused start must leave no entry behind; otherwise a poll would find a run that never
    // began.
    EXPECT_EQ(registry_.status(r.run_id).error(), "翻译运行不存在。");
    EXPECT_EQ(server_->request_count(), 0u);
  }
}

// Fault: an error after registration left the entry "running", so a polling front end never
// learned that the run had ended.
TEST_F(TextRun, AWriteFailureAfterRegistrationMarksTheRunFailed) {
  const fs::path job = test::write_simple_job(jobs_dir(), 2);
  // The shell has to work through the environment of the fixture, since the write failure is
  // injected there.
  shell_->use_environment(env_);
  server_->script({RwkvReplyScript{.delay_before_head = 1s}});
  auto answer = run_async(request(ids(1, 2)));
  // The request is sent after the writes that precede the batch. Waiting for it lets those
  // succeed, and the delayed reply leaves a second to install the failure before the result is
  // stored.
  wait_for_requests(1);
  // The next write of the list fails.
  env_.replace_file_with(velmora::test::replacement_of_fails(
      job / "translation_files.json", velmora::test::temporary_file_taken(job / "translation_files.json.tmp")));
  auto result = answer.get();
  // The failure is lifted only after the run has ended, so the hook is not swapped while the run
  // may still be using it.
  env_.replace_file_with(nullptr);
  ASSERT_FALSE(result.has_value());
  auto status = registry_.status("run-1");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, State::Failed);
  // The caller and a poll get the same text, although one receives it as an error and the other as
  // the message of a failed run.
  EXPECT_EQ(status->message, result.error());
}

TEST_F(TextRun, ASecondStartReplacesTheFinishedRunAndLogsItsContext) {
  set_logs("", "1");
  // Logging is set up from the environment, so this has to follow set_logs and come before the
  // first run.
  init_rwkv_performance_log(env_);
  test::write_simple_job(jobs_dir(), 1);
  ASSERT_TRUE(run(request(ids(1, 1))).has_value());
  // The same run id is accepted again once the earlier run has finished, and the new status takes
  // its place.
  auto again = run(request({}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(registry_.status("run-1")->message, "没有需要翻译的文本。");
  const auto lines = read_lines(logs_dir() / kPerformanceLogFile);
  // Two runs but one line: the second had nothing to send. The context in that line joins the run
  // id, the job id and the file id.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"context\":\"lightning-run:run-1:job-1:tr-file-1-zh-cn\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace velmora::rwkv_api
