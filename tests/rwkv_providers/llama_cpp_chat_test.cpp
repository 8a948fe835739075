// The llama.cpp completion client: its request body, its reply checks, and whole calls against
// the loopback stand-in for a llama.cpp server.
#include "rwkv_providers/llama_cpp_chat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "peers/llama_server/llama_server.h"
#include "platform/json/reader.h"
#include "platform/unicode.h"
#include "rwkv_api/temp_home.h"
#include "shared/socket_reads.h"
#include "shared/test_environment.h"
#include "shared/wait_for.h"

namespace velmora::rwkv_providers {
namespace {

using namespace std::chrono_literals;
using peers::LlamaReplyScript;
using peers::LlamaServer;
using rwkv_api::RwkvApiResult;

// A result with no status, translations or preview, and a latency of 0.
RwkvApiResult answered(bool ok, std::string message) {
  RwkvApiResult r;
  r.ok = ok;
  r.message = std::move(message);
  return r;
}

// The list must name each sampling variable the request builder reads. One left out could keep a
// value from elsewhere and change the defaults the tests expect.
constexpr const char* kSamplingVariables[] = {
    "VELMORA_LLAMA_CPP_N_PREDICT",     "VELMORA_LLAMA_CPP_TEMPERATURE", "VELMORA_LLAMA_CPP_TOP_K",
    "VELMORA_LLAMA_CPP_TOP_P",         "VELMORA_LLAMA_CPP_MIN_P",       "VELMORA_LLAMA_CPP_REPEAT_PENALTY",
    "VELMORA_LLAMA_CPP_REPEAT_LAST_N",
};

void clear_sampling_variables(velmora::test::TestEnvironment& env) {
  for (const char* name : kSamplingVariables) env.unset(name);
}

TEST(LlamaCppRequest, HoldsThePromptStopsAndDefaultsInOrderWithoutWhiteSpace) {
  velmora::test::TestEnvironment env;
  clear_sampling_variables(env);
  // The whole text is compared, so the order of the fields and the lack of white space are part of
  // the contract. Each language label appears twice among the stops, after one line break and
  // after two.
  const std::string body =
      serialize_llama_cpp_completion_request(new_llama_cpp_completion_request("Hello!", "en", "zh-CN", env));
  EXPECT_EQ(body,
            "{\"prompt\":\"English: Hello!\\n\\nChinese:\",\"n_predict\":1024,\"temperature\":0.25,\"top_k\":20,"
            "\"top_p\":0.9,\"min_p\":0.05,\"repeat_penalty\":1.18,\"repeat_last_n\":192,\"penalize_nl\":false,"
            "\"stop\":[\"\\n\\nEnglish:\",\"\\nEnglish:\",\"\\n\\nChinese:\",\"\\nChinese:\"],\"stream\":false}");
  // Codes outside the table are Chinese for this provider, the empty one included.
  EXPECT_EQ(new_llama_cpp_completion_request(" x ", "", "pt-BR", env).prompt, "Chinese:  x \n\nChinese:");
}

TEST(LlamaCppRequest, TakesSamplingValuesFromTheEnvironmentOnlyWithinTheirRanges) {
  velmora::test::TestEnvironment env;
  struct Case {
    const char* variable;
    const char* value;
    // The fragments end in a comma so that a longer number cannot pass: "top_k":40 without it
    // would also match 400.
    const char* fragment;
  };
  // A value out of range falls back to the default and is not clamped: temperature 2 is taken,
  // 2.01 gives 0.25. The repeat penalty must be above zero, so 0 and -0 are refused but 1e-300
  // passes. Integers must be positive and fit 32 bits: 4294967295 is the last one taken. Blanks
  // around a value and one leading plus are allowed, "+-1" is not.
  const Case cases[] = {
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "2", "\"temperature\":2.0,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "2.01", "\"temperature\":0.25,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "-0.5", "\"temperature\":0.25,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "abc", "\"temperature\":0.25,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "inf", "\"temperature\":0.25,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "nan", "\"temperature\":0.25,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "", "\"temperature\":0.25,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "+-1", "\"temperature\":0.25,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", " 0.7 ", "\"temperature\":0.7,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "+0.7", "\"temperature\":0.7,"},
      {"VELMORA_LLAMA_CPP_TEMPERATURE", "-0", "\"temperature\":-0.0,"},
      {"VELMORA_LLAMA_CPP_TOP_P", "1", "\"top_p\":1.0,"},
      {"VELMORA_LLAMA_CPP_TOP_P", "1.5", "\"top_p\":0.9,"},
      {"VELMORA_LLAMA_CPP_MIN_P", "0", "\"min_p\":0.0,"},
      {"VELMORA_LLAMA_CPP_REPEAT_PENALTY", "0", "\"repeat_penalty\":1.18,"},
      {"VELMORA_LLAMA_CPP_REPEAT_PENALTY", "-0", "\"repeat_penalty\":1.18,"},
      {"VELMORA_LLAMA_CPP_REPEAT_PENALTY", "-1", "\"repeat_penalty\":1.18,"},
      {"VELMORA_LLAMA_CPP_REPEAT_PENALTY", "1e-300", "\"repeat_penalty\":1e-300,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "+512", "\"n_predict\":512,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", " 512 ", "\"n_predict\":512,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "0", "\"n_predict\":1024,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "-5", "\"n_predict\":1024,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "+", "\"n_predict\":1024,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "12abc", "\"n_predict\":1024,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "1.5", "\"n_predict\":1024,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "4294967296", "\"n_predict\":1024,"},
      {"VELMORA_LLAMA_CPP_N_PREDICT", "4294967295", "\"n_predict\":4294967295,"},
      {"VELMORA_LLAMA_CPP_TOP_K", "40", "\"top_k\":40,"},
      {"VELMORA_LLAMA_CPP_REPEAT_LAST_N", "64", "\"repeat_last_n\":64,"},
  };
  for (const Case& c : cases) {
    // Each case starts from unset variables, so a value from the case before cannot decide this
    // one.
    clear_sampling_variables(env);
    env.set(c.variable, c.value);
    const std::string body =
        serialize_llama_cpp_completion_request(new_llama_cpp_completion_request("t", "en", "ja", env));
    EXPECT_NE(body.find(c.fragment), std::string::npos) << c.variable << "=«" << c.value << "»: " << body;
  }
  clear_sampling_variables(env);
}

TEST(LlamaCppUrl, JoinsBaseAndPathWithOneSlashAndNothingElse) {
  EXPECT_EQ(build_completion_url("http://h:1", "/completion"), "http://h:1/completion");
  // Slashes at the end of the base and at the start of the path are all dropped before one is put
  // between them.
  EXPECT_EQ(build_completion_url("http://h:1///", "//completion"), "http://h:1/completion");
  // The blanks and the missing scheme stay as they are. The function only joins; an address that
  // cannot be used fails later, when the request is sent.
  EXPECT_EQ(build_completion_url(" h:1 ", "completion"), " h:1 /completion");
}

TEST(LlamaCppReply, ChecksContentTruncationAndStopType) {
  struct Case {
    const char* body;
    std::expected<std::string, std::string> expected;
  };
  // Content is trimmed at both ends, and a stop label inside it is not cut off. Truncation is
  // found by either mark: truncated=true with any stop type, or the exact lower-case "limit".
  // "LIMIT" therefore passes, and a null stop type is printed as unknown.
  const Case cases[] = {
      {"{\"content\":\"  你好\\n\"}", std::string("你好")},
      {"{\"content\":\"Hi\",\"stop_type\":\"eos\",\"extra\":[1]}", std::string("Hi")},
      {"{\"content\":\"Hi\",\"stop_type\":\"LIMIT\"}", std::string("Hi")},
      {"{\"content\":\"a\\nEnglish: b\"}", std::string("a\nEnglish: b")},
      {"{}", std::unexpected(std::string("completion returned empty content"))},
      {"{\"content\":\" \\t\"}", std::unexpected(std::string("completion returned empty content"))},
      {"{\"content\":\"Hi\",\"truncated\":true,\"stop_type\":null}",
       std::unexpected(std::string("llama.cpp completion was truncated (truncated=true, stop_type=unknown)"))},
      {"{\"content\":\"Hi\",\"truncated\":true,\"stop_type\":\"eos\"}",
       std::unexpected(std::string("llama.cpp completion was truncated (truncated=true, stop_type=eos)"))},
      {"{\"content\":\"Hi\",\"truncated\":false,\"stop_type\":\"limit\"}",
       std::unexpected(std::string("llama.cpp completion was truncated (truncated=false, stop_type=limit)"))},
  };
  for (const Case& c : cases) EXPECT_EQ(check_completion_response(c.body), c.expected) << c.body;

  // Unreadable replies carry the reader's own words after the fixed start.
  for (const char* body : {"not json", "{\"content\":null}", "[1]", "{\"content\":\"a\",\"content\":\"b\"}", ""}) {
    // A null content is a parse failure, while a missing one counts as empty and gets the other
    // message above. A repeated key is refused instead of letting one of the two values win.
    auto checked = check_completion_response(body);
    ASSERT_FALSE(checked.has_value()) << body;
    EXPECT_TRUE(checked.error().starts_with("JSON parse failed: ")) << checked.error();
  }
  // For JSON of the wrong shape the reader's message names the type it expected, so this name is
  // part of the text a caller sees.
  EXPECT_NE(check_completion_response("5").error().find("struct CompletionResponse"), std::string::npos)
      << check_completion_response("5").error();
}

TEST(LlamaCppReply, FindsTheMessageOfBothErrorForms) {
  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  // The message is found as error.message or as error itself when that is a string, and it is
  // trimmed. Anything else, an empty message included, gives no value, and the client then reports
  // the HTTP status alone.
  const Case cases[] = {
      {LlamaServer::error_object_body("  slot busy  "), "slot busy"},
      {LlamaServer::error_string_body("overloaded"), "overloaded"},
      {"{\"error\":{\"message\":\"\"}}", std::nullopt},
      {"{\"error\":5}", std::nullopt},
      {"{\"error\":{\"message\":5}}", std::nullopt},
      {"{\"message\":\"x\"}", std::nullopt},
      {"<html>oops</html>", std::nullopt},
      {"[\"error\"]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(llama_cpp_error_message(c.body), c.message) << c.body;
}

class LlamaCppClient : public rwkv_api::test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The server's replies do not depend on these values, but the test of a changed environment
    // needs to start without them.
    clear_sampling_variables(env_);
    auto server = LlamaServer::start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  // An empty base means the fixture's own server, so only the tests about unusable addresses pass
  // one. A null cancel flag stands for a call that cannot be cancelled.
  RwkvApiResult translate(const std::vector<std::string>& texts, const std::atomic<bool>* cancel = nullptr,
                          std::uint64_t timeout_ms = 5'000, std::string base = "") {
    return translate_llama_cpp_texts(env_, guards_, base.empty() ? server_->base_url() : base, texts, "en", "zh-CN",
                                     timeout_ms, cancel, "test-context");
  }
  std::unique_ptr<LlamaServer> server_;
  // One set of guards serves all calls of a test, as the client takes it from its caller and does
  // not make its own.
  rwkv_api::EndpointGuards guards_;
};

TEST_F(LlamaCppClient, TranslatesEveryTextInInputOrderWhateverTheOrderOfReplies) {
  server_->set_default({.delay_before_head = 100ms});
  // The delays turn the order of the replies round: "three!!!" answers after 100 ms, "two" after
  // 150 ms and "one" after 300 ms. Results stored as they arrive would come out reversed.
  server_->script_for("one", {.delay_before_head = 300ms});
  server_->script_for("two", {.delay_before_head = 150ms});
  server_->hold_until_in_flight(3);  // all three in before any delay starts, however slow the machine
  const RwkvApiResult result = translate({"one", "two", "three!!!"});
  ASSERT_TRUE(result.ok) << result.message;
  // The server answers with the text it was sent, so the single mark in "three!" shows that the
  // run of three was shortened before sending.
  EXPECT_EQ(result.translations, (std::vector<std::string>{"[Chinese] one", "[Chinese] two", "[Chinese] three!"}));
  EXPECT_EQ(result.message, "llama.cpp /completion 已翻译 3 条。");
  EXPECT_EQ(result.status_code, 200);
  // The preview belongs to the first text of the list, although its reply came last.
  EXPECT_TRUE(result.raw_response_preview.starts_with("{\"content\":\"[Chinese] one\"")) << result.raw_response_preview;
  // All three were in flight together, and only the one header was sent.
  EXPECT_EQ(server_->max_in_flight(), 3u);
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/completion");
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(name, "Authorization");
      EXPECT_NE(name, "Expect");
    }
  }
}

TEST_F(LlamaCppClient, AnswersTheFirstFailureInInputOrderAfterTheSlowestText) {
  // The third fails first; the second fails later; the first succeeds last of all.
  server_->script_for("a", {.delay_before_head = 400ms});
  server_->script_for(
      "b", {.status = 500, .body = LlamaServer::error_object_body(" slot crashed "), .delay_before_head = 150ms});
  server_->script_for("c", {.status = 503, .body = LlamaServer::error_string_body("loading")});
  const auto start = std::chrono::steady_clock::now();
  const RwkvApiResult result = translate({"a", "b", "c"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_FALSE(result.ok);
  // b decides the result because it comes before c in the list, even though c failed first with
  // 503. The answer thus does not depend on timing.
  EXPECT_EQ(result.status_code, 500);
  EXPECT_EQ(result.message, "llama.cpp /completion 返回 HTTP 500: slot crashed");
  EXPECT_EQ(result.raw_response_preview, LlamaServer::error_object_body(" slot crashed "));
  // A failed call hands out no translations, not even the one for a, which succeeded.
  EXPECT_TRUE(result.translations.empty());
  EXPECT_GE(result.latency_ms, 400u);
}

TEST_F(LlamaCppClient, ReportsEachReplyFailureWithItsStatusAndPreview) {
  struct Case {
    const char* name;
    LlamaReplyScript script;
    std::uint16_t status;
    std::string message;
  };
  // A refused HTTP status is kept in the result, and its message gains the server's words only if
  // the body has them in a known form. A reply with status 200 can still fail on its content, and
  // then the result has ok=false beside 200.
  const Case cases[] = {
      {"error string",
       {.status = 503, .body = LlamaServer::error_string_body("busy")},
       503,
       "llama.cpp /completion 返回 HTTP 503: busy"},
      {"error not json", {.status = 500, .body = "<html/>"}, 500, "llama.cpp /completion 返回 HTTP 500。"},
      {"error number", {.status = 500, .body = "{\"error\":7}"}, 500, "llama.cpp /completion 返回 HTTP 500。"},
      {"truncated",
       {.truncated = true, .stop_type = std::nullopt},
       200,
       "llama.cpp 响应格式不可用: llama.cpp completion was truncated (truncated=true, stop_type=unknown)"},
      {"stopped at the limit",
       {.stop_type = "limit"},
       200,
       "llama.cpp 响应格式不可用: llama.cpp completion was truncated (truncated=false, stop_type=limit)"},
      {"empty content", {.content = "  "}, 200, "llama.cpp 响应格式不可用: completion returned empty content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is scripted anew in each pass, so the latest script for a text must replace
    // the one before.
    server_->script_for("x", c.script);
    const RwkvApiResult result = translate({"x"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status_code, c.status);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.raw_response_preview.empty());
  }
  server_->script_for("x", {.body = "not json"});
  const RwkvApiResult result = translate({"x"});
  // Checked apart from the table because only the fixed start is compared; the rest is the JSON
  // reader's wording.
  EXPECT_TRUE(result.message.starts_with("llama.cpp 响应格式不可用: JSON parse failed: ")) << result.message;
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.raw_response_preview, "not json");
}

TEST_F(LlamaCppClient, FailsEveryTextWithoutAReachableServer) {
  struct Case {
    const char* name;
    std::string base;
    std::uint64_t timeout_ms;
  };
  auto hanging = LlamaServer::start();
  ASSERT_TRUE(hanging.has_value());
  (*hanging)->set_default({.hang = true});
  // Starting a server and stopping it yields a port where nothing listens any more. Its address is
  // read before the stop.
  auto closed = LlamaServer::start();
  ASSERT_TRUE(closed.has_value());
  const std::string closed_url = (*closed)->base_url();
  (*closed)->stop();
  const Case cases[] = {
      {"no scheme", "127.0.0.1:" + std::to_string(server_->port()), 5'000},
      {"unreachable port", closed_url, 5'000},
      {"hanging server", (*hanging)->base_url(), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const RwkvApiResult result = translate({"a", "b"}, nullptr, c.timeout_ms, c.base);
    // Well above the 300 ms time-out of the hanging case but below the 5 s of the others, so these
    // must fail at once and not by waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(result.ok);
    // 599 marks a call that got no HTTP reply at all, which is also why the preview is empty.
    EXPECT_EQ(result.status_code, 599);
    EXPECT_TRUE(result.message.starts_with("llama.cpp HTTP 请求失败: ")) << result.message;
    EXPECT_EQ(result.raw_response_preview, "");
  }
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(LlamaCppClient, AnEmptyListSendsNothingWhateverTheAddress) {
  // "nowhere" is not a usable address, yet the call succeeds: the empty list is handled before the
  // address is looked at.
  const RwkvApiResult result = translate({}, nullptr, 5'000, "nowhere");
  // The whole result is compared, so a status, a preview or a latency other than 0 would fail here
  // as well.
  EXPECT_EQ(result, answered(true, "没有需要翻译的文本。"));
}

TEST_F(LlamaCppClient, ACancelFlagAlreadySetSendsNothing) {
  std::atomic<bool> cancel{true};
  const RwkvApiResult result = translate({"a", "b"}, &cancel);
  EXPECT_FALSE(result.ok);
  // A cancel before sending gives 499. The tests below show the other two outcomes under the same
  // message: 599 while waiting for the reply's head, and the reply's own status once the head is
  // read.
  EXPECT_EQ(result.status_code, 499);
  EXPECT_EQ(result.message, "RWKV 翻译请求已取消。");
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(LlamaCppClient, ACancelDropsTheRequestsInFlightAndKeepsFinishedOutcomes) {
  // "fast" finishes, "head" waits for its reply's head, "body" stalls inside its body.
  server_->script_for("head", {.hang = true});
  server_->script_for("body", {.delay_inside_body = 10s});
  std::atomic<bool> cancel{false};
  // The 30 s limit keeps the time-out out of play, so the quick end checked below can only come
  // from the flag.
  auto call = std::async(std::launch::async, [&] { return translate({"fast", "head", "body"}, &cancel, 30'000); });
  // Three conditions are needed: one reply shows "fast" done and one stall shows "body" inside its
  // body, but "head" leaves no such mark, so only the third request shows that it has arrived.
  ASSERT_TRUE(velmora::test::wait_until(
      [&] { return server_->replied_count() >= 1 && server_->stalled_count() >= 1 && server_->request_count() >= 3; },
      30s, "\"fast\" answered, \"body\" stalled and \"head\" sent"));
  const auto set_at = std::chrono::steady_clock::now();
  cancel = true;
  const RwkvApiResult result = call.get();
  // Far below the 10 s stall and the 30 s time-out, so the flag must be noticed during a blocked
  // read and not after it.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 500ms);
  EXPECT_FALSE(result.ok);
  // The first failure in input order: the text still waiting for its head.
  EXPECT_EQ(result.status_code, 599);
  EXPECT_EQ(result.message, "RWKV 翻译请求已取消。");
}

TEST_F(LlamaCppClient, AReadCancelledInsideTheBodyKeepsTheReplyStatus) {
  server_->script_for("body", {.delay_inside_body = 10s});
  std::atomic<bool> cancel{false};
  auto call = std::async(std::launch::async, [&] { return translate({"body"}, &cancel, 30'000); });
  // The stall only says what the server has sent. The second wait makes sure the client has taken
  // it in; a cancel before that could still find the client waiting for the head and give 599
  // instead of 200.
  ASSERT_TRUE(
      velmora::test::wait_until([&] { return server_->stalled_count() >= 1; }, 30s, "the reply stalled in its body"));
  // The client has the head once it has read all the stand-in sent.
  ASSERT_TRUE(velmora::test::wait_until([&] { return velmora::test::client_has_read_everything(server_->port()); }, 30s,
                                        "the head and the first part read"));
  cancel = true;
  const RwkvApiResult result = call.get();
  // The cancelled read still fails the call. The status alone tells that the server had begun to
  // answer.
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.message, "RWKV 翻译请求已取消。");
}

TEST_F(LlamaCppClient, SeesAChangedEnvironmentWithTheNextRequest) {
  // The sampling values are read for each call. If they were kept from the first one, the second
  // body would still hold 7.
  env_.set("VELMORA_LLAMA_CPP_TOP_K", "7");
  ASSERT_TRUE(translate({"a"}).ok);
  env_.set("VELMORA_LLAMA_CPP_TOP_K", "9");
  ASSERT_TRUE(translate({"a"}).ok);
  clear_sampling_variables(env_);
  const auto requests = server_->requests();
  // The two calls run one after the other, so the index of a request is also its place in time.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"top_k\":7,"), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"top_k\":9,"), std::string::npos);
}

TEST_F(LlamaCppClient, RefusesAnswersThatCannotBeKept) {
  // The length is given because the text holds a zero character; without it the string would end
  // after "x" and the case would test nothing.
  server_->script_for("a", {.content = std::string("x\0y", 3)});
  server_->script_for("b", {.content = std::string(5000, 'z')});
  // This byte opens a two-byte UTF-8 sequence, but a quotation mark follows it, so the body is not
  // valid UTF-8.
  server_->script_for("c", {.body = "{\"content\":\"\xC3\"}"});
  struct Case {
    const char* text;
    std::string message;
  };
  // The messages show three separate checks. An answer with a control character or of 5000 bytes
  // for a 1-byte source is read and then refused as a translation. Invalid UTF-8 is refused
  // earlier, when the reply is read.
  const Case cases[] = {
      {"a", "llama.cpp 返回的译文不可用: 译文含有控制字符 U+0000"},
      {"b", "llama.cpp 返回的译文不可用: 译文过长（5000 字节，原文只有 1 字节），不像是原文的译文"},
      {"c", "无法读取 llama.cpp 响应: 服务返回的内容不是有效的 UTF-8 文本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RwkvApiResult result = translate({c.text});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.translations.empty());
  }
}

TEST_F(LlamaCppClient, PreviewsTwoThousandCharactersAndLogsTheWholeBody) {
  set_logs("1", "");
  std::string content;
  // The character takes three bytes in UTF-8, so the 5000 of them make 15,000 bytes. A preview cut
  // by bytes would end after about 667 characters instead of 2000.
  for (int i = 0; i < 5000; ++i) content += "译";
  // A source long enough for an answer of 15,000 bytes to pass as its translation.
  const std::string source = "long " + std::string(300, 'x') + "!";
  // The script is keyed by the source with one mark, while the call below passes three. It matches
  // because the run of marks is shortened before the text is sent.
  server_->script_for(source, {.content = content});
  const RwkvApiResult result = translate({source + "!!"});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(unicode::scalar_count(result.raw_response_preview), 2000u);

  const auto lines = read_lines(logs_dir() / "rwkv-io-debug.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  auto record = json::parse(lines[0]);
  ASSERT_TRUE(record.has_value()) << lines[0];
  EXPECT_EQ(record->find("provider")->as_string(), "llama-cpp-chat-completions");
  EXPECT_EQ(record->find("context")->as_string(), "test-context");
  EXPECT_EQ(record->find("endpoint")->as_string(), server_->base_url() + "/completion");
  // The call passed "en" as the source language, but this provider's record leaves the field null,
  // and the request body too.
  EXPECT_TRUE(record->find("sourceLang")->is_null());
  EXPECT_EQ(record->find("targetLang")->as_string(), "zh-CN");
  EXPECT_TRUE(record->find("requestBody")->is_null());
  // The log holds the text as it was sent, with the marks already shortened, and not as the caller
  // gave it.
  EXPECT_EQ(record->find("inputs")->as_array().at(0).as_string(), source);
  // Comparing inside EXPECT_TRUE keeps two texts of 15,000 bytes out of the output when they
  // differ.
  EXPECT_TRUE(record->find("outputs")->as_array().at(0).as_string() == content);
  // Unlike the preview, the logged reply is not cut: it must hold all 5000 characters.
  EXPECT_NE(record->find("rawResponse")->as_string().find(content), std::string::npos);
}

}  // namespace
}  // namespace velmora::rwkv_providers
