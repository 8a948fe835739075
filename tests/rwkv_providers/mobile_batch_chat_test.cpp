// The batch-chat client: URL joining, reply parsing, and whole calls against the loopback
// stand-in for an RWKV batch-chat server.
#include "rwkv_providers/mobile_batch_chat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "peers/batch_chat_server/batch_chat_server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "rwkv_api/temp_home.h"
#include "shared/socket_reads.h"
#include "shared/wait_for.h"

namespace velmora::rwkv_providers {
namespace {

using namespace std::chrono_literals;
using peers::BatchChatReplyScript;
using peers::BatchChatServer;
using rwkv_api::RwkvApiResult;

// A result with no status, translations or preview, and a latency of 0.
RwkvApiResult answered(bool ok, std::string message) {
  RwkvApiResult r;
  r.ok = ok;
  r.message = std::move(message);
  return r;
}

// Slashes are trimmed at the seam alone: two at the end of the base and two at the start of the
// path become one, while the "//" of the scheme stays. Spaces are kept, and an empty base still
// gets a leading slash.
TEST(JoinBaseUrlPath, UsesExactlyOneSlashAndChangesNothingElse) {
  EXPECT_EQ(join_base_url_path("http://h:1//", "//v1/batch/chat"), "http://h:1/v1/batch/chat");
  EXPECT_EQ(join_base_url_path(" http://h:1 ", "v1/chat/roles"), " http://h:1 /v1/chat/roles");
  EXPECT_EQ(join_base_url_path("", "/v1/batch/chat"), "/v1/batch/chat");
}

// Builds one element of the "choices" array: choice(1, "b") gives
// {"index":1,"message":{"content":"b"}}. The escaper writes the surrounding quotes as well, so
// newlines and NUL bytes in the content still make valid JSON.
std::string choice(std::size_t index, std::string_view content) {
  std::string out = "{\"index\":" + std::to_string(index) + ",\"message\":{\"content\":";
  json::append_escaped(out, content);
  return out + "}}";
}
std::string reply(std::initializer_list<std::string> choices) {
  std::string out = "{\"choices\":[";
  bool first = true;
  for (const auto& c : choices) {
    if (!first) out += ',';
    first = false;
    out += c;
  }
  return out + "]}";
}

TEST(ParseBatchChatResponse, PlacesChoicesByIndexAfterTheirLabel) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t expected_count;
    std::expected<std::vector<std::string>, std::string> result;
  };
  using V = std::vector<std::string>;
  // With a count of 2, two choices for index 0 leave slot 1 unfilled, hence the missing index 1;
  // with a count of 1 the second just overwrites the first. An index past the count is dropped
  // before its content is looked at, so the empty choice 5 does no harm, whereas an empty choice 0
  // fails at once, before a later one could replace it. The label counts when a newline precedes
  // it: "x\nChinese: a\nChinese: b" is cut after the first such label and trimmed to "a\nChinese:
  // b".
  const Case cases[] = {
      {"reverse order", reply({choice(1, "b"), choice(0, " a ")}), 2, V{"a", "b"}},
      {"index beyond the count is skipped unchecked", reply({choice(0, "a"), choice(1, "b"), choice(5, "")}), 2,
       V{"a", "b"}},
      {"the same index twice", reply({choice(0, "a"), choice(0, "c")}), 2,
       std::unexpected(std::string("missing translation for choice index 1"))},
      {"a later choice replaces an earlier one", reply({choice(0, "a"), choice(0, "c")}), 1, V{"c"}},
      {"white space only", reply({choice(0, " \n ")}), 1,
       std::unexpected(std::string("choice 0 returned empty content"))},
      {"empty fails even when a later choice fills the slot", reply({choice(0, ""), choice(0, "x")}), 1,
       std::unexpected(std::string("choice 0 returned empty content"))},
      {"label after a first line", reply({choice(0, "English: hi\nChinese: 你好 ")}), 1, V{"你好"}},
      {"only the first label counts", reply({choice(0, "x\nChinese: a\nChinese: b")}), 1, V{"a\nChinese: b"}},
      {"a label at the very start stays", reply({choice(0, "Chinese: 你好")}), 1, V{"Chinese: 你好"}},
      {"a missing choice", reply({choice(0, "a"), choice(1, "b")}), 3,
       std::unexpected(std::string("missing translation for choice index 2"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_batch_chat_response(c.body, c.expected_count, "Chinese"), c.result);
  }
  // Text that is not JSON, a choice without a message, a message without content, null content and
  // an object without choices all end in the same kind of error; the detail after the prefix is
  // left open.
  for (const char* body : {"nope", "{\"choices\":[{\"index\":0}]}", "{\"choices\":[{\"index\":0,\"message\":{}}]}",
                           "{\"choices\":[{\"index\":0,\"message\":{\"content\":null}}]}", "{}"}) {
    auto parsed = parse_batch_chat_response(body, 1, "Chinese");
    ASSERT_FALSE(parsed.has_value()) << body;
    EXPECT_TRUE(parsed.error().starts_with("JSON parse failed: ")) << parsed.error();
  }
}

// Shortens the size query's wait to 300 ms and keeps the length it usually has.
class SizeQueryWait final : public platform::Environment {
 public:
  std::chrono::milliseconds wait(platform::Wait wait, std::chrono::milliseconds usual) const override {
    if (wait != platform::Wait::batch_size_query) return usual;
    usual_size_query_wait = usual;
    return 300ms;
  }
  // Mutable because wait() is const. It stays empty until the client asks for the size-query wait,
  // so a test can tell a wait that was never requested from one with the wrong length.
  mutable std::optional<std::chrono::milliseconds> usual_size_query_wait;
};

class BatchChatClient : public rwkv_api::test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto server = BatchChatServer::start();
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use server_
    // without a null check.
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  RwkvApiResult translate(const std::vector<std::string>& texts, const std::atomic<bool>* cancel = nullptr,
                          std::uint64_t timeout_ms = 5'000) {
    return translate_batch_chat_texts(server_->base_url(), texts, "zh-CN", timeout_ms, cancel, "test-context",
                                      platform::process_environment(), rwkv_api::EndpointGuards{});
  }
  std::unique_ptr<BatchChatServer> server_;
};

TEST_F(BatchChatClient, SetsRolesAndTranslatesABatchInInputOrder) {
  ASSERT_TRUE(
      set_chat_roles_for_pair(server_->base_url(), 5'000, "en", "zh-CN", rwkv_api::EndpointGuards{}).has_value());
  EXPECT_EQ(server_->roles(), (std::pair<std::string, std::string>{"English", "Chinese"}));
  const auto roles = server_->requests_to("/v1/chat/roles");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].body, "{\"user_role\":\"English\",\"assistant_role\":\"Chinese\"}");

  // The choices arrive as index 1, then 0, so translations in input order prove that they are
  // placed by index and not by arrival.
  server_->script_chat({{.reverse = true}});
  // "Hello!!" goes out as "Hello!", as both the answer and the recorded body show: the client
  // cleans a text before sending it.
  const RwkvApiResult result = translate({"Hello!!", "World"});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.translations, (std::vector<std::string>{"[Chinese] Hello!", "[Chinese] World"}));
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.raw_response_preview, "");
  EXPECT_EQ(result.message, "RWKV /v1/batch/chat 已翻译 2 条。");
  const auto chats = server_->requests_to("/v1/batch/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].body,
            "{\"conversations\":[{\"messages\":[{\"role\":\"user\",\"content\":\"Hello!\"}]},"
            "{\"messages\":[{\"role\":\"user\",\"content\":\"World\"}]}],\"max_tokens\":1024}");
}

TEST_F(BatchChatClient, RolesFailOnAnyStatusOutsideTwoHundredsAndPassOnAnyBodyWithin) {
  // Scripted replies are used in order, one per request: the first call meets the 503, the second
  // gets the body that is not JSON. The second still succeeds, as the status alone decides.
  server_->script_roles({{.status = 503, .body = "busy now"}, {.body = "not json at all"}});
  EXPECT_EQ(set_chat_roles_for_pair(server_->base_url(), 5'000, "en", "xx", rwkv_api::EndpointGuards{}),
            std::unexpected(std::string("/v1/chat/roles 返回 HTTP 503: busy now")));
  EXPECT_TRUE(set_chat_roles_for_pair(server_->base_url(), 5'000, "ja", "xx", rwkv_api::EndpointGuards{}).has_value());
  // The code "xx" has no role name of its own here and falls back to "English", while "ja" becomes
  // "Japanese".
  EXPECT_EQ(server_->roles(), (std::pair<std::string, std::string>{"Japanese", "English"}));

  std::atomic<bool> cancel{true};
  EXPECT_EQ(set_chat_roles_for_pair(server_->base_url(), 5'000, "en", "zh-CN", rwkv_api::EndpointGuards{}, &cancel),
            std::unexpected(std::string("RWKV 翻译请求已取消。")));
  EXPECT_EQ(server_->requests_to("/v1/chat/roles").size(), 2u);
}

TEST_F(BatchChatClient, QueriesTheSupportedSizes) {
  server_->set_supported_sizes({1, 2, 4, 8});
  EXPECT_EQ(query_supported_batch_sizes(server_->base_url() + "/", platform::process_environment()),
            (std::vector<std::uint32_t>{1, 2, 4, 8}));

  struct Case {
    const char* name;
    BatchChatReplyScript script;
    std::string error_start;
  };
  // Built by a function: g++ 12 takes the optional body of a designated initialiser in a table
  // for uninitialised (-Wmaybe-uninitialized).
  auto scripted = [](std::uint16_t status, std::optional<std::string> body) {
    BatchChatReplyScript script;
    script.status = status;
    script.body = std::move(body);
    return script;
  };
  // An empty array is an error of its own, although it parses. A size of -1 has no place in a list
  // of uint32_t, so it is reported as a parse failure rather than wrapped to 4294967295.
  const Case cases[] = {
      {"empty list", scripted(200, "{\"supported_batch_sizes\":[]}"), "/v1/batch/supported_batch_sizes 返回了空数组。"},
      {"status 404", scripted(404, std::nullopt), "/v1/batch/supported_batch_sizes 返回 HTTP 404"},
      {"not a list", scripted(200, "{\"supported_batch_sizes\":\"8\"}"),
       "解析 /v1/batch/supported_batch_sizes 响应失败: "},
      {"negative size", scripted(200, "{\"supported_batch_sizes\":[-1]}"),
       "解析 /v1/batch/supported_batch_sizes 响应失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script_sizes({c.script});
    auto sizes = query_supported_batch_sizes(server_->base_url(), platform::process_environment());
    ASSERT_FALSE(sizes.has_value());
    if (std::string_view(c.error_start).ends_with(": ")) {
      EXPECT_TRUE(sizes.error().starts_with(c.error_start)) << sizes.error();
    } else {
      EXPECT_EQ(sizes.error(), c.error_start);
    }
  }
}

TEST_F(BatchChatClient, TheSizeQueryGivesUpAfterItsEightSecondWaitOnAHangingServer) {
  server_->script_sizes({{.hang = true}});
  const SizeQueryWait env;
  const auto start = std::chrono::steady_clock::now();
  auto sizes = query_supported_batch_sizes(server_->base_url(), env);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sizes.has_value());
  EXPECT_TRUE(sizes.error().starts_with("GET " + server_->base_url() + "/v1/batch/supported_batch_sizes 失败: "))
      << sizes.error();
  // The hook recorded the length before shortening it, so the 8 s are checked without waiting them
  // out.
  EXPECT_EQ(env.usual_size_query_wait, 8000ms);
  // The lower bound leaves 10 ms of slack under the 300 ms wait; the upper one lies well below 8
  // s, so a client that ignored the hook would fail it.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 4s);
}

TEST_F(BatchChatClient, ReportsEveryFailureInsideTheResult) {
  std::string long_body(5000, 'e');
  // An empty preview here does not mean that none is expected: it stands for "some text, whatever
  // it is".
  struct Case {
    const char* name;
    BatchChatReplyScript script;
    std::optional<std::uint16_t> status;
    std::string message;
    std::string preview;
  };
  // Built by a function, as above: g++ 12 misreads the optional members of a table's
  // designated initialisers (-Wmaybe-uninitialized).
  auto scripted = [](std::uint16_t status, std::optional<std::string> body, std::optional<std::size_t> drop) {
    BatchChatReplyScript script;
    script.status = status;
    script.body = std::move(body);
    script.drop_index = drop;
    return script;
  };
  // Choices are counted from 0 in the parse errors but from 1 in the messages about unusable
  // translations, so the NUL in index 1 is reported as number 2. That content is built with an
  // explicit length of 3, since a plain C string would end at the NUL. The 5000-byte answer is
  // refused against its 1-byte source "a".
  const Case cases[] = {
      {"status 500", scripted(500, long_body, std::nullopt), 500, "/v1/batch/chat 返回 HTTP 500。",
       long_body.substr(0, 2000)},
      {"a missing choice", scripted(200, std::nullopt, 1), 200,
       "RWKV /v1/batch/chat 响应格式不可用: missing translation for choice index 1", ""},
      {"empty content", scripted(200, reply({choice(0, " "), choice(1, "b")}), std::nullopt), 200,
       "RWKV /v1/batch/chat 响应格式不可用: choice 0 returned empty content", ""},
      {"a NUL in an answer", scripted(200, reply({choice(0, "a"), choice(1, std::string("b\0c", 3))}), std::nullopt),
       200, "RWKV /v1/batch/chat 返回的译文不可用: 第 2 条译文含有控制字符 U+0000", ""},
      {"an answer far longer than its source",
       scripted(200, reply({choice(0, std::string(5000, 'a')), choice(1, "b")}), std::nullopt), 200,
       "RWKV /v1/batch/chat 返回的译文不可用: 第 1 条译文过长（5000 字节，原文只有 1 字节），不像是原文的译文", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script_chat({c.script});
    const RwkvApiResult result = translate({"a", "b"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status_code, c.status);
    EXPECT_EQ(result.message, c.message);
    if (!c.preview.empty()) EXPECT_EQ(result.raw_response_preview, c.preview);
    else EXPECT_FALSE(result.raw_response_preview.empty());
    // One bad answer voids the batch: even where the other choice, "b", is fine, no translation is
    // handed out.
    EXPECT_TRUE(result.translations.empty());
  }
}

TEST_F(BatchChatClient, FailsWithoutAReachableServer) {
  // A second server is started and stopped to get a port that was just in use and now has no
  // listener, so connecting to it fails.
  auto closed = BatchChatServer::start();
  ASSERT_TRUE(closed.has_value());
  const std::string closed_url = (*closed)->base_url();
  (*closed)->stop();
  server_->set_chat_default({.hang = true});
  // Only the hanging case reaches this server.
  server_->script_roles({{.hang = true}});
  struct Case {
    const char* name;
    std::string base;
    std::uint64_t timeout_ms;
  };
  const Case cases[] = {
      {"no scheme", "127.0.0.1:" + std::to_string(server_->port()), 5'000},
      {"unreachable port", closed_url, 5'000},
      {"hanging server", server_->base_url(), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RwkvApiResult result =
        translate_batch_chat_texts(c.base, std::vector<std::string>{"a"}, "zh-CN", c.timeout_ms, nullptr, std::nullopt,
                                   platform::process_environment(), rwkv_api::EndpointGuards{});
    EXPECT_FALSE(result.ok);
    // No response head arrived in these cases, so there is no status, unlike a failure after the
    // head.
    EXPECT_EQ(result.status_code, std::nullopt);
    EXPECT_TRUE(result.message.starts_with("RWKV HTTP 请求失败: ")) << result.message;
    auto roles = set_chat_roles_for_pair(c.base, c.timeout_ms, "en", "zh-CN", rwkv_api::EndpointGuards{});
    ASSERT_FALSE(roles.has_value());
    EXPECT_TRUE(roles.error().starts_with("RWKV HTTP 请求失败: ")) << roles.error();
  }
}

TEST_F(BatchChatClient, AnEmptyListOrASetFlagSendsNothing) {
  // An empty list counts as success, with no status because no request was made.
  EXPECT_EQ(translate({}), answered(true, "没有需要翻译的文本。"));
  std::atomic<bool> cancel{true};
  const RwkvApiResult result = translate({"a"}, &cancel);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status_code, std::nullopt);
  EXPECT_EQ(result.message, "RWKV 翻译请求已取消。");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BatchChatClient, ACancelInFlightEndsTheCallWithItsTraceLine) {
  struct Case {
    const char* name;
    BatchChatReplyScript script;
    std::optional<std::uint16_t> status;
    const char* trace;
  };
  // A hung reply sends no head, so the call is cancelled while waiting for one and has no status.
  // The delayed body comes after a head with 200, so that status survives the cancel. The trace
  // lines tell which of the two steps noticed the flag.
  const Case cases[] = {
      {"while sending",
       {.hang = true},
       std::nullopt,
       "[rwkv-cancel] send_request_with_cancel: cancel observed, aborting in-flight POST\n"},
      {"while reading",
       {.delay_inside_body = 10s},
       200,
       "[rwkv-cancel] read_text_with_cancel: cancel observed, aborting response body read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script_chat({c.script});
    std::atomic<bool> cancel{false};
    ::testing::internal::CaptureStderr();
    // The server lives through both cases and its counts add up, so the baselines keep the second
    // case from being satisfied by what the first one did.
    const std::size_t sent_before = server_->requests_to("/v1/batch/chat").size();
    const std::size_t stalled_before = server_->stalled_count();
    // The call needs its own thread, as this one has to set the flag while it runs. If an ASSERT
    // below leaves early, the future's destructor waits for the call first, so the reference to
    // cancel stays valid.
    auto call = std::async(std::launch::async, [&] { return translate({"a"}, &cancel, 30'000); });
    // Sending lasts until the head comes, which a hung reply never sends.
    ASSERT_TRUE(velmora::test::wait_until(
        [&] {
          return c.script.hang ? server_->requests_to("/v1/batch/chat").size() > sent_before
                               : server_->stalled_count() > stalled_before;
        },
        30s, c.name));
    // While reading, the client must have the head: it has read all the stand-in sent.
    if (!c.script.hang) {
      ASSERT_TRUE(velmora::test::wait_until([&] { return velmora::test::client_has_read_everything(server_->port()); },
                                            30s, "the head and the first part read"));
    }
    const auto set_at = std::chrono::steady_clock::now();
    cancel = true;
    // Joined before stderr is collected, so the trace line has been written by then.
    const RwkvApiResult result = call.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Far below the 10 s body delay and the 30 s timeout, so neither of those can have ended the
    // call this soon.
    EXPECT_LT(std::chrono::steady_clock::now() - set_at, 500ms);
    EXPECT_EQ(result.message, "RWKV 翻译请求已取消。");
    EXPECT_EQ(result.status_code, c.status);
    EXPECT_EQ(err, c.trace);
  }
}

TEST_F(BatchChatClient, LogsTheCleanedInputsAndTheWholeReply) {
  set_logs("1", "");
  server_->script_chat({{.status = 500, .body = std::string(3000, 'x')}});
  (void)translate({"a!!"});
  ASSERT_TRUE(translate({"b"}).ok);
  const auto lines = read_lines(logs_dir() / "rwkv-io-debug.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  auto failed = json::parse(lines[0]).value();
  EXPECT_EQ(failed.find("provider")->as_string(), "rwkv-mobile-batch-chat");
  EXPECT_EQ(failed.find("error")->as_string(), "HTTP error");
  EXPECT_EQ(failed.find("inputs")->as_array().at(0).as_string(), "a!");
  // The log keeps all 3000 bytes, where the preview in a result stops at 2000.
  EXPECT_EQ(failed.find("rawResponse")->as_string().size(), 3000u);
  auto ok = json::parse(lines[1]).value();
  EXPECT_TRUE(ok.find("error")->is_null());
  EXPECT_TRUE(ok.find("sourceLang")->is_null());
  EXPECT_EQ(ok.find("context")->as_string(), "test-context");
  // No roles were set: the label "\nChinese:" is not there, so the content stays whole.
  EXPECT_EQ(ok.find("outputs")->as_array().at(0).as_string(), "User: b\nAssistant: [Assistant] b");
}

}  // namespace
}  // namespace velmora::rwkv_providers
