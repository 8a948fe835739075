// The llama.cpp and batch-chat text runs over a job on disk, against the loopback stand-ins for
// a llama.cpp server and an RWKV batch-chat server.
#include "rwkv_providers/chat_runs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/headless_shell.h"
#include "peers/batch_chat_server/batch_chat_server.h"
#include "peers/llama_server/llama_server.h"
#include "platform/json/reader.h"
#include "rwkv_api/fixtures.h"
#include "shared/wait_for.h"
#include "velmora_jobs/store/app_store.h"

namespace velmora::rwkv_providers {
namespace {

using namespace std::chrono_literals;
using peers::BatchChatReplyScript;
using peers::BatchChatServer;
using peers::LlamaReplyScript;
using peers::LlamaServer;
using rwkv_api::RwkvTranslationRunSnapshot;
using State = rwkv_api::RwkvTranslationRunState;
using Answer = std::expected<RwkvTranslationRunSnapshot, std::string>;

// Both ends count: ids(1, 3) is s1, s2, s3 and ids(4, 4) is s4 alone. The tests compare these
// lists with the run's answer as ordered vectors, so a right set in another order fails.
std::vector<std::string> ids(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i <= to; ++i) out.push_back("s" + std::to_string(i));
  return out;
}

// Holds what both providers' runs need: a home directory of their own, a shell that reads the
// test's environment, and one registry. The derived fixtures add the server to talk to.
class ChatRun : public rwkv_api::test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A value left in this variable would cap the batches of tests that say nothing about it, and
    // their request counts and batch borders would no longer hold.
    env_.unset("VELMORA_MANAGED_LLAMA_CPP_PARALLEL");
    shell_ = std::make_unique<app::HeadlessShell>();
    // CapsBatchesByTheServersParallelSlots changes env_ after this call and expects the next run
    // to see the change, so a snapshot taken here would break it.
    shell_->use_environment(env_);
  }
  void TearDown() override {
    // The shell goes first, while the home directory it worked in still exists.
    shell_.reset();
    TempHome::TearDown();
  }

  // Both request types use the same field names for these values, so one template fills either.
  // The source language is left unset; a test that needs one sets it on the returned request.
  template <class Request>
  Request request(std::string base_url, std::vector<std::string> segment_ids, std::size_t batch_size) const {
    Request r;
    r.run_id = "run-1";
    r.job_id = std::string(rwkv_api::test::kJobId);
    r.translation_file_id = std::string(rwkv_api::test::kFileId);
    r.source_segment_ids = std::move(segment_ids);
    r.base_url = std::move(base_url);
    // Far longer than the scripted delays, so a run over a hanging server is ended by the test's
    // cancel and not by this limit. The busy-server test lowers it.
    r.timeout_ms = 10'000;
    r.target_lang = "zh-CN";
    r.batch_size = batch_size;
    return r;
  }
  // With the default batch size of 2, six segments make the batches [s1, s2], [s3, s4] and [s5,
  // s6]. The failure and stop tests script their texts by these borders.
  rwkv_api::RwkvLlamaCppChatRunStartRequest llama(const LlamaServer& s, std::vector<std::string> segment_ids,
                                                  std::size_t batch_size = 2) const {
    return request<rwkv_api::RwkvLlamaCppChatRunStartRequest>(s.base_url(), std::move(segment_ids), batch_size);
  }
  rwkv_api::RwkvMobileBatchChatRunStartRequest mobile(const BatchChatServer& s, std::vector<std::string> segment_ids,
                                                      std::size_t batch_size = 2) const {
    return request<rwkv_api::RwkvMobileBatchChatRunStartRequest>(s.base_url(), std::move(segment_ids), batch_size);
  }

  // The overloads let a test call run() with either request; its type picks the provider. The call
  // returns only when the run has ended, so a test that stops a run must start it on another
  // thread.
  Answer run(const rwkv_api::RwkvLlamaCppChatRunStartRequest& r) {
    return run_llama_cpp_chat_translation(*shell_, registry_, r);
  }
  Answer run(const rwkv_api::RwkvMobileBatchChatRunStartRequest& r) {
    return run_mobile_batch_chat_translation(*shell_, registry_, r);
  }

  // Reads the segments back through the store instead of taking them from the answer. Comparing
  // the two shows that the returned snapshot and the written file agree. A failed load makes
  // value() throw, which fails the test.
  std::vector<jobs::TranslationSegment> on_disk() const {
    return jobs::load_translation_segments(jobs_dir() / rwkv_api::test::kJobId, rwkv_api::test::kFileId,
                                           jobs::app_store(*shell_).tables)
        .value();
  }
  static std::vector<std::string> statuses(const std::vector<jobs::TranslationSegment>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.status);
    return out;
  }
  std::unique_ptr<app::HeadlessShell> shell_;
  // Shared by the run and the test, which is how cancel("run-1") reaches a run on another thread.
  // Loops start "run-1" again on this same registry, so an ended run must not block its id.
  rwkv_api::RwkvTranslationRunRegistry registry_;
};

class LlamaCppRun : public ChatRun {
 protected:
  void SetUp() override {
    ChatRun::SetUp();
    auto server = LlamaServer::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a null
    // server_.
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  std::unique_ptr<LlamaServer> server_;
};

// The /completion requests a server received (a run also asks GET /props once).
std::size_t completions(const LlamaServer& server) {
  std::size_t n = 0;
  // Only this target counts. server.request_count() would include the query for /props, and the
  // tests reason in texts sent.
  for (const auto& r : server.requests()) n += r.target == "/completion" ? 1 : 0;
  return n;
}

TEST_F(LlamaCppRun, TranslatesThePendingSegmentsAndWritesTheFile) {
  rwkv_api::test::write_simple_job(jobs_dir(), 5);
  set_logs("1", "");
  // Five segments in batches of two go out as 2, 2 and 1, so the short last batch is covered too.
  const Answer answer = run(llama(*server_, ids(1, 5)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Completed);
  EXPECT_EQ(answer->message, "翻译运行完成。");
  EXPECT_EQ(answer->completed_segment_ids, ids(1, 5));
  const auto entries = on_disk();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].status, "done");
  EXPECT_EQ(entries[4].translated_text, "[Chinese] text 5");
  // The whole entries are compared, not just status and text, so a field changed in memory but not
  // written would show.
  EXPECT_EQ(answer->segments, entries);
  EXPECT_EQ(answer->translation_file->status, "translated");
  EXPECT_EQ(completions(*server_), 5u);

  // The request log names the run, its ids and its languages ("en" when none was given).
  const auto lines = read_lines(logs_dir() / "rwkv-io-debug.jsonl");
  // One line for each text, not for each batch: three batches give five lines.
  ASSERT_EQ(lines.size(), 5u);
  // The context joins the run id, the job id, the translation file id and the language pair.
  EXPECT_EQ(json::parse(lines[0])->find("context")->as_string(), "llama-cpp-run:run-1:job-1:tr-file-1-zh-cn:en->zh-CN");
}

TEST_F(LlamaCppRun, CapsBatchesByTheServersParallelSlots) {
  struct Case {
    std::size_t batch_size;
    const char* parallel;
    std::size_t in_flight;
  };
  // Batch size 0 sets no limit of its own, so it gives 6 for six segments, or 3 when the variable
  // says 3. A size of 100 is likewise bounded by the six segments. When both are set the smaller
  // wins: 4 with "2" gives 2.
  const Case cases[] = {{0, nullptr, 6}, {100, nullptr, 6}, {4, nullptr, 4}, {4, "2", 2}, {0, "3", 3}, {1, nullptr, 1}};
  server_->set_default({.delay_before_head = 100ms});
  for (const Case& c : cases) {
    SCOPED_TRACE("batchSize " + std::to_string(c.batch_size) + " parallel " + (c.parallel ? c.parallel : "unset"));
    if (c.parallel) env_.set("VELMORA_MANAGED_LLAMA_CPP_PARALLEL", c.parallel);
    else env_.unset("VELMORA_MANAGED_LLAMA_CPP_PARALLEL");
    // The pass before left its segments done, and done segments would not be sent again, so each
    // case writes the job anew.
    rwkv_api::test::write_simple_job(jobs_dir(), 6);
    // A new server starts its highest in-flight count from zero. On a shared one, the 6 of the
    // first case would hide the smaller counts after it.
    auto server = LlamaServer::start();
    ASSERT_TRUE(server.has_value());
    (*server)->set_default({.delay_before_head = 100ms});
    // The first batch's requests are held until all are in: on a slow machine the first reply
    // must not end before the last request of its batch has come.
    (*server)->hold_until_in_flight(c.in_flight);
    const Answer answer = run(llama(**server, ids(1, 6), c.batch_size));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->state, State::Completed);
    // Equality checks both sides: the hold makes sure the batch gets this wide, and one more
    // request at once would show a cap that was ignored.
    EXPECT_EQ((*server)->max_in_flight(), c.in_flight);
  }
}

// A failed text failed its whole batch, and the answers of that batch that had arrived were
// dropped with it: they are kept, only the text without one fails.
TEST_F(LlamaCppRun, AFailingTextEndsTheRunAndTheAnswersOfItsBatchThatArrivedAreKept) {
  rwkv_api::test::write_simple_job(jobs_dir(), 6);
  // The batch [s3, s4]: s4 fails at once, s3 answers later; the run waits for both.
  server_->script_for("text 3", {.delay_before_head = 200ms});
  // s4 fails while s3 is still waiting for its answer, so a run that left the batch at the first
  // failure would lose s3.
  server_->script_for("text 4", {.status = 500, .body = LlamaServer::error_object_body("kv cache full")});
  const Answer answer = run(llama(*server_, ids(1, 6)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Failed);
  const std::string message = "llama.cpp /completion 返回 HTTP 500: kv cache full";
  EXPECT_EQ(answer->message, message);
  // s3 is in the failed batch but counts as completed, because each text here has a request and an
  // answer of its own.
  EXPECT_EQ(answer->completed_segment_ids, ids(1, 3));
  EXPECT_EQ(answer->failed_segment_ids, ids(4, 4));
  const auto entries = on_disk();
  // The failure ends the run, and the batch not yet started stays pending instead of being marked
  // failed.
  EXPECT_EQ(statuses(entries), (std::vector<std::string>{"done", "done", "done", "failed", "pending", "pending"}));
  EXPECT_EQ(entries[2].translated_text, "[Chinese] text 3");
  EXPECT_EQ(entries[3].error, message);
  EXPECT_EQ(entries[3].translated_text, std::nullopt);
  EXPECT_EQ(answer->translation_file->status, "failed");
  EXPECT_EQ(answer->segments, entries);
  // The third batch was never sent.
  EXPECT_EQ(completions(*server_), 4u);
}

TEST_F(LlamaCppRun, ACutCompletionFailsTheBatchWithTheTruncationText) {
  rwkv_api::test::write_simple_job(jobs_dir(), 2);
  // Either mark alone is enough to refuse the reply; the message reports both. The failure comes
  // from checking the reply's content, not from an HTTP error.
  server_->script_for("text 2", {.truncated = true, .stop_type = "limit"});
  const Answer answer = run(llama(*server_, ids(1, 2)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Failed);
  EXPECT_EQ(answer->message,
            "llama.cpp 响应格式不可用: llama.cpp completion was truncated (truncated=true, stop_type=limit)");
  // The first text's answer had arrived: it is kept.
  EXPECT_EQ(statuses(on_disk()), (std::vector<std::string>{"done", "failed"}));
}

TEST_F(LlamaCppRun, AStopDuringABatchPutsItBackToPending) {
  rwkv_api::test::write_simple_job(jobs_dir(), 6);
  // s3 keeps the second batch open for as long as the test needs, while s4 answers. The cancel
  // therefore lands inside a batch that is partly answered.
  server_->script_for("text 3", {.hang = true});
  server_->script_for("text 4", {.delay_before_head = 50ms});
  ::testing::internal::CaptureStderr();
  // The run blocks until it ends, so it needs its own thread. If an assertion below leaves the
  // test early, the future's destructor still waits for the run, so the captured locals and the
  // fixture outlive it.
  auto answer_of = std::async(std::launch::async, [&] { return run(llama(*server_, ids(1, 6))); });
  // Texts 1, 2 and 4 answered; text 3 hangs.
  ASSERT_TRUE(velmora::test::wait_until([&] { return server_->replied_count() >= 3; }, 30s, "three answers"));
  ASSERT_TRUE(registry_.cancel("run-1").has_value());
  const Answer answer = answer_of.get();
  // Taken after get(), when the run has written its last trace line.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Cancelled);
  EXPECT_EQ(answer->message, "翻译已停止，当前批次已恢复为待翻译。");
  // A stop differs from a failure here: a failed batch keeps the answers that arrived, a stopped
  // one goes back to pending as a whole.
  EXPECT_EQ(answer->completed_segment_ids, ids(1, 2));
  // s4 had its translation already; the stop drops it with the rest of the batch.
  const auto entries = on_disk();
  EXPECT_EQ(statuses(entries), (std::vector<std::string>{"done", "done", "pending", "pending", "pending", "pending"}));
  EXPECT_EQ(entries[3].translated_text, std::nullopt);
  EXPECT_EQ(answer->segments, entries);
  // Batches are counted from 0 in the trace, so #1 is the second batch, [s3, s4].
  EXPECT_NE(err.find("[rwkv-cancel] llama_cpp_chat: cancel after batch #1 translate_batch returned ok=false\n"),
            std::string::npos)
      << err;
  // Two requests from each of the first two batches; after the stop, s5 and s6 are never sent.
  EXPECT_EQ(completions(*server_), 4u);
}

// Every request of a batch went out at once: on a one-slot server the later ones waited in its
// queue past the time-out and failed the batch. A server that tells its slots gets no more
// requests at once than that, over connections kept for the whole run.
TEST_F(LlamaCppRun, ABusyServerGetsNoMoreRequestsAtOnceThanItsSlotsOverKeptConnections) {
  struct Case {
    std::size_t slots;
    std::size_t batch_size;
  };
  // One slot with batches of four makes requests queue on the client's side. Three slots with
  // batches of two check the other bound, where the batch is narrower than the server.
  for (const Case c : {Case{1, 4}, Case{2, 4}, Case{3, 2}}) {
    SCOPED_TRACE("slots " + std::to_string(c.slots) + " batch size " + std::to_string(c.batch_size));
    rwkv_api::test::write_simple_job(jobs_dir(), 8);
    auto server = LlamaServer::start({.slots = c.slots});
    ASSERT_TRUE(server.has_value());
    (*server)->set_default({.delay_before_head = 150ms});
    auto request = llama(**server, ids(1, 8), c.batch_size);
    // Four replies one after the other would take 600 ms on one slot.
    request.timeout_ms = 450;
    // With one slot the fourth text of a batch starts after about 450 ms. The run can complete
    // only if a text's time-out does not run while it waits for its turn.
    const Answer answer = run(request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->state, State::Completed) << answer->message;
    EXPECT_EQ(answer->completed_segment_ids, ids(1, 8));
    // An upper bound only: nothing holds the requests here, so a slow machine may overlap fewer of
    // them.
    EXPECT_LE((*server)->max_in_flight(), c.slots);
    EXPECT_EQ(completions(**server), 8u);
    // One connection for /props, and no more for the completions than run at once.
    EXPECT_LE((*server)->connection_count(), 1 + std::min(c.slots, c.batch_size));
  }
}

TEST_F(LlamaCppRun, RefusesABlankRunIdAndEndsAtOnceWithNothingPending) {
  // Neither segment needs work: s1 is marked as skipped, and the text of s2 is only a space and an
  // ideographic space, which counts as blank.
  rwkv_api::test::write_job(
      jobs_dir(), {rwkv_api::test::make_segment("s1", "a", "skipped"), rwkv_api::test::make_segment("s2", " \u3000")},
      {rwkv_api::test::make_entry("s1"), rwkv_api::test::make_entry("s2")});
  auto blank = llama(*server_, ids(1, 2));
  blank.run_id = " \t";
  // A blank id is refused with an error, not with a snapshot in state Failed, and the lookup below
  // shows that the registry keeps no trace of it.
  EXPECT_EQ(run(blank), std::unexpected(std::string("翻译运行 id 不能为空。")));
  EXPECT_FALSE(registry_.status(" \t").has_value());

  // s3 is asked for but is not in the job; such an id is passed over without failing the run.
  const Answer answer = run(llama(*server_, ids(1, 3)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Completed);
  EXPECT_EQ(answer->message, "没有需要翻译的文本。");
  EXPECT_TRUE(answer->completed_segment_ids.empty());
  // Not even /props is asked, so a run with nothing to do does not need a reachable server.
  EXPECT_EQ(server_->request_count(), 0u);
}

class MobileBatchChatRun : public ChatRun {
 protected:
  void SetUp() override {
    ChatRun::SetUp();
    auto server = BatchChatServer::start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  // One entry for each chat request, holding the number of texts in it, so the list shows how a
  // run split its segments. It reads whichever server server_ holds now, which is why the loops
  // below replace that member instead of using a local.
  std::vector<std::size_t> chat_batch_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : server_->requests_to("/v1/batch/chat")) out.push_back(r.contents.size());
    return out;
  }
  std::unique_ptr<BatchChatServer> server_;
};

TEST_F(MobileBatchChatRun, QueriesSizesSetsRolesThenTranslatesEachBatchInOneRequest) {
  rwkv_api::test::write_simple_job(jobs_dir(), 3);
  // Three segments in batches of two need two chat requests. The exact list of targets also shows
  // that the sizes and the roles are asked for once per run, before the first batch, and not again
  // for each batch.
  auto r = mobile(*server_, ids(1, 3));
  r.source_lang = "ja";
  const Answer answer = run(r);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Completed);
  EXPECT_EQ(answer->completed_segment_ids, ids(1, 3));
  EXPECT_EQ(on_disk()[0].translated_text, "[Chinese] text 1");
  std::vector<std::string> targets;
  for (const auto& req : server_->requests()) targets.push_back(req.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/batch/supported_batch_sizes", "/v1/chat/roles", "/v1/batch/chat",
                                               "/v1/batch/chat"}));
  // The roles are full language names, not the codes of the request: "ja" becomes Japanese and
  // "zh-CN" becomes Chinese.
  EXPECT_EQ(server_->roles(), (std::pair<std::string, std::string>{"Japanese", "Chinese"}));
}

TEST_F(MobileBatchChatRun, TakesItsBatchSizeFromTheServersLargestSize) {
  struct Case {
    std::vector<std::uint32_t> sizes;
    std::size_t batch_size;
    std::vector<std::size_t> batches;
  };
  // The largest listed size is the cap, wherever it stands in the list. Size 0 takes the cap, 20
  // is cut to 8, and 5 is used as it is although the list lacks it: 5, 5, 5, 5. A list with only 0
  // gives batches of one, so the run still moves forward.
  const Case cases[] = {
      {{1, 2, 4, 8}, 0, {8, 8, 4}}, {{1, 2, 4, 8}, 5, {5, 5, 5, 5}},           {{1, 2, 4, 8}, 20, {8, 8, 4}},
      {{8, 2}, 0, {8, 8, 4}},       {{0}, 7, std::vector<std::size_t>(20, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("batchSize " + std::to_string(c.batch_size));
    rwkv_api::test::write_simple_job(jobs_dir(), 20);
    auto server = BatchChatServer::start();
    ASSERT_TRUE(server.has_value());
    // Replacing the member ends the server of the pass before, and the new one has no recorded
    // requests to mix into the batch list.
    server_ = std::move(*server);
    server_->set_supported_sizes(c.sizes);
    const Answer answer = run(mobile(*server_, ids(1, 20), c.batch_size));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->state, State::Completed);
    EXPECT_EQ(chat_batch_sizes(), c.batches);
  }
}

TEST_F(MobileBatchChatRun, FailsWhenTheSizesOrTheRolesCannotBeHad) {
  struct Case {
    const char* name;
    std::vector<BatchChatReplyScript> sizes;
    std::vector<BatchChatReplyScript> roles;
    std::string message;
  };
  // An empty script leaves that step to the server's normal reply, so the last case gets its sizes
  // and fails only at the roles.
  const Case cases[] = {
      {"empty size list",
       {{.body = "{\"supported_batch_sizes\":[]}"}},
       {},
       "无法获取 /v1/batch/supported_batch_sizes: /v1/batch/supported_batch_sizes 返回了空数组。"},
      {"size query 404",
       {{.status = 404}},
       {},
       "无法获取 /v1/batch/supported_batch_sizes: /v1/batch/supported_batch_sizes 返回 HTTP 404"},
      {"roles refused",
       {},
       {{.status = 500, .body = "no roles"}},
       "设置 /v1/chat/roles 失败: /v1/chat/roles 返回 HTTP 500: no roles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rwkv_api::test::write_simple_job(jobs_dir(), 2);
    auto server = BatchChatServer::start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    server_->script_sizes(c.sizes);
    server_->script_roles(c.roles);
    const Answer answer = run(mobile(*server_, ids(1, 2)));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Once a run has started, trouble with the server is reported in a Failed snapshot; the
    // expected value itself still holds.
    EXPECT_EQ(answer->state, State::Failed);
    EXPECT_EQ(answer->message, c.message);
    // Both steps come before the first batch, so no segment has been touched and none is marked
    // failed.
    EXPECT_EQ(statuses(on_disk()), (std::vector<std::string>{"pending", "pending"}));
    EXPECT_TRUE(server_->requests_to("/v1/batch/chat").empty());
  }
}

TEST_F(MobileBatchChatRun, AFailedBatchInTheMiddleEndsTheRun) {
  rwkv_api::test::write_simple_job(jobs_dir(), 6);
  // The first batch gets a normal reply. The second reply lacks choice index 1, which is the
  // answer for s4.
  server_->script_chat({{}, {.drop_index = 1}});
  const Answer answer = run(mobile(*server_, ids(1, 6)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Failed);
  const std::string message = "RWKV /v1/batch/chat 响应格式不可用: missing translation for choice index 1";
  EXPECT_EQ(answer->message, message);
  EXPECT_EQ(answer->completed_segment_ids, ids(1, 2));
  // One request carries the whole batch, so s3 fails together with s4, unlike the llama.cpp run,
  // where each text stands alone.
  EXPECT_EQ(answer->failed_segment_ids, ids(3, 4));
  EXPECT_EQ(statuses(on_disk()), (std::vector<std::string>{"done", "done", "failed", "failed", "pending", "pending"}));
  EXPECT_EQ(on_disk()[3].error, message);
  // The third batch is not sent after the failure.
  EXPECT_EQ(chat_batch_sizes(), (std::vector<std::size_t>{2, 2}));
}

TEST_F(MobileBatchChatRun, AStopDuringABatchWritesBothTraceLines) {
  rwkv_api::test::write_simple_job(jobs_dir(), 4);
  server_->script_chat({{}, {.hang = true}});
  ::testing::internal::CaptureStderr();
  auto answer_of = std::async(std::launch::async, [&] { return run(mobile(*server_, ids(1, 4))); });
  // The second batch has arrived and hangs: the client waits for its head.
  ASSERT_TRUE(velmora::test::wait_until([&] { return server_->requests_to("/v1/batch/chat").size() >= 2; }, 30s,
                                        "the second batch"));
  ASSERT_TRUE(registry_.cancel("run-1").has_value());
  const Answer answer = answer_of.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->state, State::Cancelled);
  EXPECT_EQ(statuses(on_disk()), (std::vector<std::string>{"done", "done", "pending", "pending"}));
  const auto sender = err.find("[rwkv-cancel] send_request_with_cancel: cancel observed, aborting in-flight POST\n");
  const auto run_line =
      err.find("[rwkv-cancel] mobile_batch_chat: cancel after batch #1 translate_batch returned ok=false\n");
  ASSERT_NE(sender, std::string::npos) << err;
  ASSERT_NE(run_line, std::string::npos) << err;
  // The request is aborted first and the run reports its batch afterwards, so the order of the
  // lines shows that the stop cut the request short instead of waiting for its reply.
  EXPECT_LT(sender, run_line);
}

}  // namespace
}  // namespace velmora::rwkv_providers
