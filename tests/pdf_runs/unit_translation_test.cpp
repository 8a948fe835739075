/*
 * Runs the PDF unit translation task against loopback test servers and checks the units it
 * delivers, its request statistics or its error text. The provider value chooses the protocol, and
 * run_task gives the task a thread and drains its bounded channel until that closes. Units that
 * need no request are delivered even when the task then fails, so several tests check the result
 * and the units separately.
 */
#include "pdf_runs/unit_translation.h"
#include "pdf_runs/unit_chunks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "peers/batch_chat_server/batch_chat_server.h"
#include "peers/llama_server/llama_server.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "shared/test_environment.h"

namespace velmora::pdf_runs {
namespace {

using namespace std::chrono_literals;

pdf_pages::PdfTranslationUnit unit(std::string id, std::uint32_t page, std::string text, bool translate = true) {
  pdf_pages::PdfTranslationUnit u;
  u.unit_id = std::move(id);
  u.page_number = page;
  u.source_text = std::move(text);
  u.requires_translation = translate;
  return u;
}

// `result` is how the task ended and `units` is what arrived, in order of arrival; a failed result
// can still come with units.
struct Collected {
  std::expected<pdf_pages::PdfChunkRequestStats, std::string> result;
  std::vector<TranslatedUnit> units;
};

// Runs the task on its own thread, as the engine call does, and drains the channel.
Collected run_task(PdfRunProvider provider, std::vector<pdf_pages::PdfTranslationUnit> units,
                   const std::atomic<bool>& stop, std::string target = "zh-CN",
                   const platform::Environment& env = platform::process_environment()) {
  auto metrics = std::make_shared<EngineQueueMetrics>();
  auto channel = bounded_engine_channel(32, metrics);
  Collected out;
  // The sender moves into the task and is gone once the call returns, which closes the channel and
  // ends the loop below. `out.result` is written on this thread, so it may be read only after the
  // join.
  std::thread task([&, sender = std::move(channel.sender)]() mutable {
    out.result = translate_pdf_units(std::move(sender), stop, std::move(provider), "en", target, std::move(units), env,
                                     rwkv_api::EndpointGuards{});
  });
  TranslatedUnit received;
  // The channel holds 32 units and one test sends 600, so it is drained while the task runs. A
  // five-second wait that brings nothing leaves `received` empty and the loop goes on; the reset
  // keeps a unit from being collected twice.
  while (channel.receiver.receive_for(5s, received) != UnitReceiver::Status::Closed) {
    if (!received.unit_id.empty()) out.units.push_back(received);
    received = {};
  }
  task.join();
  return out;
}

// A unit marked as needing no translation and a blank one both arrive with empty text, while a
// lone placeholder comes back as itself. None of them counts as an empty output.
TEST(TranslatePdfUnits, PassThroughAndBlankUnitsNeverReachAServer) {
  std::atomic<bool> stop{false};
  // The port is closed: any request would fail.
  auto out = run_task(LlamaCppProvider{"http://127.0.0.1:1", 1000},
                      {unit("a", 1, "12", false), unit("b", 1, "   ", true), unit("c", 2, "{v1}", true)}, stop);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.result->request_count, 0u);
  EXPECT_EQ(out.result->empty_output_count, 0u);
  EXPECT_EQ(out.units, (std::vector<TranslatedUnit>{{"a", ""}, {"b", ""}, {"c", "{v1}"}}));
}

TEST(TranslatePdfUnits, BatchCompletionsSendUpTo256ChunksPerRequest) {
  auto server = peers::RwkvBatchServer::start().value();
  std::vector<pdf_pages::PdfTranslationUnit> units;
  // A page has a hundred units, so the batches of 256 + 256 + 88 = 600 run across page borders.
  for (int i = 0; i < 600; ++i)
    units.push_back(unit("u" + std::to_string(i), 1 + i / 100, "Sentence number " + std::to_string(i)));
  std::atomic<bool> stop{false};
  auto out = run_task(BatchCompletionsProvider{server->base_url(), "/v1/batch/completions", "tok", "", 10000}, units,
                      stop, "en");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(server->request_count(), 3u);
  EXPECT_EQ(out.result->distribution, (std::vector<pdf_pages::BatchSizeCount>{{88, 1}, {256, 2}}));
  ASSERT_EQ(out.units.size(), 600u);
  EXPECT_EQ(out.units[0].unit_id, "u0");
  EXPECT_EQ(out.units[0].text, peers::RwkvBatchServer::fake_translation(server->requests()[0].contents[0]));
}

TEST(TranslatePdfUnits, LlamaCppRetriesACutReplyChunkByChunkSmaller) {
  auto server = peers::LlamaServer::start().value();
  velmora::test::TestEnvironment env;
  env.set("VELMORA_MANAGED_LLAMA_CPP_PARALLEL", "4");
  // The whole long unit is cut; its smaller pieces are answered.
  std::string long_text;
  for (int i = 0; i < 12; ++i) long_text += "This is sentence " + std::to_string(i) + " of the unit. ";
  peers::LlamaReplyScript cut;
  cut.truncated = true;
  std::atomic<bool> stop{false};
  // Replies are scripted by text, so this must cut with the same target and maximum as the task
  // does; with other numbers no script would match and no reply would be cut. The smaller retry
  // texts match no script and get the server's normal answer.
  auto first_chunks = chunk_unit_text(long_text, 72, 88);
  for (const auto& c : first_chunks) server->script_for(c, cut);
  auto out = run_task(LlamaCppProvider{server->base_url(), 10000}, {unit("long", 1, long_text)}, stop, "en", env);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_GE(out.result->truncated_count, 1u);
  ASSERT_EQ(out.units.size(), 1u);
  EXPECT_FALSE(out.units[0].text.empty());
  EXPECT_GT(out.result->request_count, 1u);
}

TEST(TranslatePdfUnits, ACutFinalRetryFailsWithItsMessage) {
  auto server = peers::LlamaServer::start().value();
  peers::LlamaReplyScript cut;
  cut.truncated = true;
  // With the default reply cut, smaller retries are cut too, so the task runs out of retries and
  // must report the failure.
  server->set_default(cut);
  std::atomic<bool> stop{false};
  auto out = run_task(LlamaCppProvider{server->base_url(), 10000}, {unit("x", 1, "Hello there world")}, stop, "en");
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().find("truncated=true"), std::string::npos) << out.result.error();
  EXPECT_TRUE(out.units.empty());
}

// An answer that cannot be kept fails the unit; nothing of it reaches the renderer.
TEST(TranslatePdfUnits, AnAnswerThatCannotBeKeptFailsTheUnit) {
  auto server = peers::RwkvBatchServer::start().value();
  auto one = [](std::string content) {
    return R"({"choices":[{"index":0,"message":{"content":")" + content + R"("}}]})";
  };
  struct Case {
    const char* name;
    peers::RwkvReplyScript script;
    std::string error;
  };
  const Case cases[] = {
      {"NUL", {.body = one("a\\u0000b")}, "RWKV API 返回的译文不可用: 第 1 条译文含有控制字符 U+0000"},
      {"invalid UTF-8", {.body = one("a\xC3")}, "无法读取 RWKV API 响应: 服务返回的内容不是有效的 UTF-8 文本"},
      {"500 MB", {.flood_bytes = std::uint64_t{500} << 20}, "无法读取 RWKV API 响应: 服务返回的内容超过 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->script({c.script});
    std::atomic<bool> stop{false};
    auto out = run_task(BatchCompletionsProvider{server->base_url(), "/v1/batch/completions", "tok", "", 10000},
                        {unit("u", 1, "Hello there world")}, stop, "en");
    ASSERT_FALSE(out.result);
    // Only the start is compared, because the size message goes on with the limit.
    EXPECT_TRUE(out.result.error().starts_with(c.error)) << out.result.error();
    EXPECT_TRUE(out.units.empty());
  }
}

// Twenty texts with sizes 1, 4 and 16 go out as 16 + 4, and the roles are set once for both
// requests.
TEST(TranslatePdfUnits, BatchChatSetsRolesAndUsesTheLargestSupportedSize) {
  auto server = peers::BatchChatServer::start().value();
  server->set_supported_sizes({1, 4, 16});
  std::vector<pdf_pages::PdfTranslationUnit> units;
  for (int i = 0; i < 20; ++i) units.push_back(unit("u" + std::to_string(i), 1, "Text number " + std::to_string(i)));
  std::atomic<bool> stop{false};
  auto out = run_task(BatchChatProvider{server->base_url(), 10000}, units, stop);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(server->requests_to("/v1/chat/roles").size(), 1u);
  EXPECT_EQ(out.result->distribution, (std::vector<pdf_pages::BatchSizeCount>{{4, 1}, {16, 1}}));
  EXPECT_EQ(out.units.size(), 20u);
}

// The pass-through unit is listed second but still arrives, so such units are sent before the
// first request. The closed port would give a different error if a request were tried.
TEST(TranslatePdfUnits, StopsBeforeTheNextRequestWhenAsked) {
  std::atomic<bool> stop{true};
  auto out = run_task(LlamaCppProvider{"http://127.0.0.1:1", 1000},
                      {unit("a", 1, "Hello world"), unit("p", 1, "1", false)}, stop);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), "PDF unit translation cancelled.");
  EXPECT_EQ(out.units, (std::vector<TranslatedUnit>{{"p", ""}}));
}

// Calls the task directly, since run_task would keep the receiver open. The unit needs no request,
// so the failure can come only from sending it into the closed channel.
TEST(TranslatePdfUnits, FailsWhenTheEngineCallStopsReceiving) {
  auto channel = bounded_engine_channel(32, std::make_shared<EngineQueueMetrics>());
  channel.receiver.close();
  std::atomic<bool> stop{false};
  auto result =
      translate_pdf_units(std::move(channel.sender), stop, LlamaCppProvider{"http://127.0.0.1:1", 1}, "en", "zh",
                          {unit("p", 1, "1", false)}, platform::process_environment(), rwkv_api::EndpointGuards{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "PDF renderer stopped receiving translated units before translation completed.");
}

}  // namespace
}  // namespace velmora::pdf_runs
