// The sender against the loopback stand-in for the RWKV batch translation service.
#include "rwkv_api/lightning_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "temp_home.h"
#include "rwkv_api/lightning_protocol.h"
#include "shared/socket_reads.h"
#include "shared/wait_for.h"

namespace velmora::rwkv_api {
namespace {

using namespace std::chrono_literals;
using peers::RwkvReplyScript;
using test::start_stand_in;

class LightningClient : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = start_stand_in();
  }

  RwkvApiResult send(std::uint64_t timeout_ms = 5'000, const std::atomic<bool>* cancel = nullptr,
                     std::string token = "tok-123", std::string base = "") {
    token_ = std::move(token);
    return send_rwkv_api_batch(LightningCall{.base_url = base.empty() ? server_->base_url() : base,
                                             .endpoint = "/v1/batch/completions",
                                             .internal_token = token_,
                                             .body_password = "pw-456",
                                             .source_lang = "en",
                                             .target_lang = "zh-CN",
                                             .texts = texts_,
                                             .timeout_ms = timeout_ms,
                                             .log_context = "test",
                                             .guards = guards_},
                               cancel);
  }

  std::unique_ptr<peers::RwkvBatchServer> server_;
  EndpointGuards guards_;
  std::vector<std::string> texts_ = {"Hello!!", "World"};
  std::string token_;
};

TEST_F(LightningClient, TranslatesABatchInBothReplyForms) {
  for (auto form : {RwkvReplyScript::Form::Json, RwkvReplyScript::Form::Stream}) {
    SCOPED_TRACE(form == RwkvReplyScript::Form::Json ? "json" : "stream");
    server_->script({RwkvReplyScript{.form = form}});
    const RwkvApiResult result = send();
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.status_code, 200);
    EXPECT_EQ(result.translations, (std::vector<std::string>{"[Chinese] Hello!", "[Chinese] World"}));
    EXPECT_EQ(result.message, "RWKV API 已翻译 2 条文本。");
    // The sender leaves the preview empty on success as well as on failure. The probe is the
    // caller that fills it.
    EXPECT_EQ(result.raw_response_preview, "");
  }
  const auto requests = server_->requests();
  // One request per reply form, so neither form caused a second attempt. The assertion also guards
  // the indexing of requests[0] below.
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/batch/completions");
  EXPECT_EQ(r.token, "tok-123");
  EXPECT_EQ(r.password, "pw-456");
  // The comparison is on the raw text, so key order and number format on the wire have to match
  // the serializer exactly.
  EXPECT_EQ(r.body, serialize_lightning_request(new_lightning_request(texts_, "pw-456", "en", "zh-CN")));
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // Gives the position of a header in the order received, or names.size() when the name is absent.
  // The last check below relies on that second meaning to say that no Expect header was sent.
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("X-Internal-Token"), at("Content-Type"));
  EXPECT_LT(at("Content-Type"), at("Accept"));
  EXPECT_EQ(at("Expect"), static_cast<long>(names.size()));
}

TEST_F(LightningClient, AnswersEveryFailureInsideTheResult) {
  struct Case {
    const char* name;
    RwkvReplyScript script;
    std::uint64_t timeout_ms;
    // No value means that the call ended before a response head arrived. Once the head is in, its
    // status is kept even when the body fails, which is why a time-out inside the body still
    // expects 200.
    std::optional<std::uint16_t> status;
    // Only the start is compared where the rest of the message comes from the JSON reader or the
    // transport.
    std::string message_prefix;
  };
  // The delays are set against the time-outs: 2 s before the head against 200 ms leaves no status,
  // and 2 s inside the body against 300 ms leaves status 200. A time-out of zero fails the request
  // at once instead of meaning no limit.
  const Case cases[] = {
      {"server error", {.status = 500, .body = "{\"error\":\"boom\"}"}, 5'000, 500, "RWKV API 返回 HTTP 500。"},
      {"unauthorized", {.status = 401, .body = "{}"}, 5'000, 401, "RWKV API 返回 HTTP 401。"},
      {"malformed reply", {.body = "not json"}, 5'000, 200, "RWKV API 响应格式不可用: JSON parse failed: "},
      {"empty reply", {.body = ""}, 5'000, 200, "RWKV API 响应格式不可用: JSON parse failed: EOF"},
      {"one translation short",
       {.body = R"({"choices":[{"index":0,"message":{"content":"a"}}]})"},
       5'000,
       200,
       "RWKV API 响应格式不可用: missing translation for choice index 1"},
      {"truncated reply", {.truncate = true}, 5'000, 200, "无法读取 RWKV API 响应: "},
      {"time-out before the head", {.delay_before_head = 2s}, 200, std::nullopt, "RWKV API 请求失败: "},
      {"time-out inside the body", {.delay_inside_body = 2s}, 300, 200, "无法读取 RWKV API 响应: "},
      {"zero time-out", {}, 0, std::nullopt, "RWKV API 请求失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script({c.script});
    const RwkvApiResult result = send(c.timeout_ms);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status_code, c.status);
    EXPECT_TRUE(result.translations.empty());
    EXPECT_EQ(result.raw_response_preview, "");
    EXPECT_TRUE(result.message.starts_with(c.message_prefix)) << result.message;
  }
}

TEST_F(LightningClient, RefusesATokenThatIsNoHeaderValueBeforeSending) {
  // A carriage return and line feed would end the header line and turn the remainder into a header
  // of its own. The token has to be refused before a connection carries it, and the message must
  // not repeat it.
  const RwkvApiResult result = send(5'000, nullptr, "tok\r\nX-Injected: 1");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status_code, std::nullopt);
  EXPECT_TRUE(result.message.starts_with("RWKV API 请求失败: ")) << result.message;
  EXPECT_EQ(result.message.find("Injected"), std::string::npos);
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(LightningClient, ReportsAnAddressWhereNothingListens) {
  // The address is read while the server still runs, because send() would otherwise ask the
  // stopped server for it.
  const std::string base = server_->base_url();
  server_->stop();
  const RwkvApiResult result = send(5'000, nullptr, "tok", base);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status_code, std::nullopt);
  EXPECT_TRUE(result.message.starts_with("RWKV API 请求失败: ")) << result.message;
  // Some reason has to follow the fixed prefix; its wording is left open.
  EXPECT_GT(result.message.size(), std::string("RWKV API 请求失败: ").size());
}

TEST_F(LightningClient, StopsWhenTheCancelFlagIsSet) {
  std::atomic<bool> already{true};
  // A flag that is set before the call stops it before anything is sent, so the request count
  // stays at zero.
  RwkvApiResult before = send(5'000, &already);
  EXPECT_EQ(before.message, "RWKV API 请求已取消。");
  EXPECT_EQ(server_->request_count(), 0u);

  struct Case {
    const char* name;
    RwkvReplyScript script;
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      {"while the server has not answered", {.hang = true}, std::nullopt},
      {"while the body is arriving", {.delay_inside_body = 30s}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script({c.script});
    std::atomic<bool> cancel{false};
    // The counters run on through both cases, so the thread below waits for a rise above these
    // values, not for a fixed number. They are taken before the thread starts, so that this send
    // cannot already be counted in them.
    const std::size_t sent_before = server_->request_count();
    const std::size_t stalled_before = server_->stalled_count();
    // send() blocks the test's own thread, so a second thread has to watch the server and set the
    // flag.
    std::thread setter([&] {
      // While sending: the hung reply never sends a head. While reading: part of the body came.
      EXPECT_TRUE(velmora::test::wait_until(
          [&] {
            return c.script.hang ? server_->request_count() > sent_before : server_->stalled_count() > stalled_before;
          },
          30s, c.name));
      // While reading, the client must have the head: it has read all the stand-in sent.
      if (!c.script.hang) {
        EXPECT_TRUE(
            velmora::test::wait_until([&] { return velmora::test::client_has_read_everything(server_->port()); }, 30s,
                                      "the head and the first part read"));
      }
      // Reached even when one of the waits above has failed, since EXPECT does not leave the
      // function. The send is therefore released early in that case too.
      cancel.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    // The 60 s time-out lies far above the 5 s limit checked below, so a quick return can only
    // come from the flag.
    const RwkvApiResult result = send(60'000, &cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread uses `cancel` and the counters by reference, so it must end before this loop pass
    // does.
    setter.join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "RWKV API 请求已取消。");
    EXPECT_EQ(result.status_code, c.status);
    // Far below the server's 30 s: the flag was seen while waiting, not after.
    EXPECT_LT(took, 5s);
  }
  // The stand-in saw both connections dropped.
  EXPECT_TRUE(
      velmora::test::wait_until([&] { return server_->abandoned_count() >= 2; }, 30s, "two dropped connections"));
  // The wait ends at two or more; this check then rules out a third. The call that was cancelled
  // beforehand adds none.
  EXPECT_EQ(server_->abandoned_count(), 2u);
}

}  // namespace
}  // namespace velmora::rwkv_api
