// One-shot translation and probe against the loopback stand-in for the RWKV batch service.
#include "rwkv_api/one_shot.h"

#include <gtest/gtest.h>

#include "temp_home.h"

namespace velmora::rwkv_api {
namespace {

using peers::RwkvReplyScript;

class OneShot : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = test::start_stand_in();
    server_->require_secrets("tok", "pw");
  }
  RwkvTranslationApiProbeRequest probe_request() const {
    RwkvTranslationApiProbeRequest r;
    r.base_url = server_->base_url();
    // Written without a leading slash on purpose for the check of the target below: the joined
    // address has to supply it.
    r.endpoint = "v1/batch/completions";
    r.internal_token = "tok";
    r.body_password = "pw";
    r.timeout_ms = 5'000;
    return r;
  }
  // Leaves both languages unset, so the tests see the defaults, which produce English to Chinese
  // prompts.
  RwkvTranslationApiTranslateRequest translate_request(std::vector<std::string> texts) const {
    RwkvTranslationApiTranslateRequest r;
    r.base_url = server_->base_url();
    r.endpoint = "/v1/batch/completions";
    r.internal_token = "tok";
    r.body_password = "pw";
    r.timeout_ms = 5'000;
    r.source_texts = std::move(texts);
    return r;
  }
  std::unique_ptr<peers::RwkvBatchServer> server_;
};

TEST(ProbeSentences, AreTwoElevenWordSentencesOf69And62Characters) {
  EXPECT_EQ(kProbeSentences[0].size(), 69u);
  EXPECT_EQ(kProbeSentences[1].size(), 62u);
  for (std::string_view s : kProbeSentences) {
    // Ten single spaces separate eleven words.
    EXPECT_EQ(std::count(s.begin(), s.end(), ' '), 10);
    EXPECT_TRUE(s.ends_with('.'));
  }
}

TEST_F(OneShot, TranslatesWithDefaultsAndSendsNothingForNoTexts) {
  // With no texts the call succeeds at once: no status, zero latency and no request to the server.
  const RwkvApiResult empty =
      translate_rwkv_texts_with_api(translate_request({}), platform::process_environment(), EndpointGuards{});
  EXPECT_EQ(
      serialize_rwkv_api_result(empty),
      R"({"ok":true,"statusCode":null,"translations":[],"rawResponsePreview":"","message":"没有需要翻译的文本。","latencyMs":0})");
  EXPECT_EQ(server_->request_count(), 0u);

  // An empty text inside a filled list is not skipped. It is sent as a prompt of its own and
  // counted, and the spaces around "one" are kept, so results still line up with the texts by
  // position.
  const RwkvApiResult result = translate_rwkv_texts_with_api(translate_request({"  one  ", ""}),
                                                             platform::process_environment(), EndpointGuards{});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "RWKV API 已翻译 2 条文本。");
  EXPECT_EQ(server_->requests().back().contents,
            (std::vector<std::string>{"English:   one  \n\nChinese:", "English: \n\nChinese:"}));

  auto given = translate_request({"x"});
  given.source_lang = "";
  given.target_lang = "ja";
  ASSERT_TRUE(translate_rwkv_texts_with_api(given, platform::process_environment(), EndpointGuards{}).ok);
  // An empty code is kept; it names no language, so the prompt says English.
  EXPECT_EQ(server_->requests().back().contents[0], "English: x\n\nJapanese:");
}

TEST_F(OneShot, ProbeSendsTheFixedSentencesAndPreviewsTheReply) {
  const RwkvApiResult ok =
      probe_rwkv_translation_api(probe_request(), platform::process_environment(), EndpointGuards{});
  ASSERT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.message, "RWKV API 批量翻译探测成功。");
  EXPECT_EQ(ok.translations.size(), 2u);
  EXPECT_NE(ok.raw_response_preview.find("choices"), std::string::npos);
  const auto sent = server_->requests().back();
  EXPECT_EQ(sent.target, "/v1/batch/completions");
  EXPECT_EQ(sent.contents[0], "English: " + std::string(kProbeSentences[0]) + "\n\nChinese:");

  // A long reply that leaks the secrets: masked, then cut to 2000 characters.
  std::string leaky =
      R"({"choices":[{"index":0,"message":{"content":"tok pw"}},{"index":1,"message":{"content":"b"}}],"pad":")";
  // The unknown "pad" key does not disturb the parse, and its 3000 characters push the body over
  // the limit. The secrets stand near the start, so their masks survive the cut and can be
  // searched for. The text is plain ASCII, so 2000 characters are also 2000 bytes.
  leaky += std::string(3000, 'x') + "\"}";
  server_->script({RwkvReplyScript{.body = leaky}});
  const RwkvApiResult long_reply =
      probe_rwkv_translation_api(probe_request(), platform::process_environment(), EndpointGuards{});
  EXPECT_TRUE(long_reply.ok);
  EXPECT_EQ(long_reply.raw_response_preview.size(), 2000u);
  EXPECT_EQ(long_reply.raw_response_preview.find("tok"), std::string::npos);
  EXPECT_NE(long_reply.raw_response_preview.find("<redacted> <redacted>"), std::string::npos);
}

TEST_F(OneShot, ProbeReportsFailuresWithTheSenderTexts) {
  auto wrong = probe_request();
  wrong.internal_token = "nope";
  const RwkvApiResult denied = probe_rwkv_translation_api(wrong, platform::process_environment(), EndpointGuards{});
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.status_code, 401);
  EXPECT_EQ(denied.message, "RWKV API 返回 HTTP 401。");
  // The server's error body passes through unchanged, because neither "nope" nor "pw" occurs in
  // it.
  EXPECT_EQ(denied.raw_response_preview, "{\"error\":\"invalid token or password\"}");

  // The probe sends two sentences, so a reply with index 0 alone leaves slot 1 unfilled.
  server_->script({RwkvReplyScript{.body = R"({"choices":[{"index":0,"message":{"content":"a"}}]})"}});
  const RwkvApiResult short_reply =
      probe_rwkv_translation_api(probe_request(), platform::process_environment(), EndpointGuards{});
  EXPECT_FALSE(short_reply.ok);
  EXPECT_EQ(short_reply.message, "RWKV API 响应格式不可用: missing translation for choice index 1");

  // Built before the stop, because probe_request() asks the server for its address.
  auto dead = probe_request();
  server_->stop();
  const RwkvApiResult unreachable = probe_rwkv_translation_api(dead, platform::process_environment(), EndpointGuards{});
  EXPECT_FALSE(unreachable.ok);
  EXPECT_EQ(unreachable.status_code, std::nullopt);
  EXPECT_TRUE(unreachable.message.starts_with("RWKV API 请求失败: ")) << unreachable.message;
  // No reply arrived, so there is nothing to preview.
  EXPECT_EQ(unreachable.raw_response_preview, "");
}

}  // namespace
}  // namespace velmora::rwkv_api
