/*
 * Pins the text side of the batch protocol without a server: the address, the request body, its
 * logged form, the reply parser, the preview and the result record. Texts and language codes
 * become prompts in new_lightning_request, and two serializers write that request, one for the
 * wire and one for the log with sorted keys and a masked password. The parser decides from the
 * body whether it holds one JSON document or a stream, then fills one slot per text sent. The
 * tests share no state and can run in any order.
 */
#include "rwkv_api/lightning_protocol.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace velmora::rwkv_api {
namespace {

TEST(LightningProtocol, BuildsTheUrlFromBaseAndEndpoint) {
  struct Case {
    const char* base;
    const char* endpoint;
    const char* url;
  };
  const Case cases[] = {
      {"127.0.0.1:8000", "/v1/batch/completions", "http://127.0.0.1:8000/v1/batch/completions"},
      {"  https://host/api// ", "//v1/batch/completions", "https://host/api/v1/batch/completions"},
      {"host:8000", "", "http://host:8000/"},
      {"http://h", " x", "http://h/ x"},  // the endpoint is not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(build_api_url(c.base, c.endpoint), c.url);
  }
}

TEST(LightningProtocol, WritesTheBodyWithFixedSamplingValues) {
  // The first text shows a doubled exclamation mark cut to one. The second shows that spaces and
  // inner line breaks survive: its two leading spaces follow the one after the colon, which makes
  // three.
  const std::vector<std::string> texts = {"Hello!!", "  two\nlines "};
  const LightningContentsRequest request = new_lightning_request(texts, "", "en", "zh-CN");
  EXPECT_EQ(serialize_lightning_request(request),
            R"({"contents":["English: Hello!\n\nChinese:","English:   two\nlines \n\nChinese:"],)"
            R"("max_tokens":1024,"temperature":1.0,"top_k":1,"top_p":0.0,"alpha_presence":0.0,)"
            R"("alpha_frequency":0.0,"alpha_decay":0.99,"stream":false,"password":""})");
  // The code "pt-BR" yields "English" in the prompt, so a source code without a name of its own
  // here falls back instead of failing.
  EXPECT_EQ(build_lightning_prompt("Olá", "pt-BR", "ja"), "English: Olá\n\nJapanese:");
  // The first 14 characters reach exactly to the closing bracket, so this checks that no texts
  // give an empty array, not a missing key.
  EXPECT_EQ(serialize_lightning_request(new_lightning_request({}, "pw", "en", "zh")).substr(0, 14),
            R"({"contents":[])");
}

TEST(LightningProtocol, LogsTheBodyInKeyOrderWithThePasswordMasked) {
  const std::vector<std::string> texts = {"a"};
  // The log form sorts its keys by name, unlike the wire form above. Only the password is masked;
  // the prompts appear in full.
  EXPECT_EQ(json::to_string(serialize_lightning_request_for_log(new_lightning_request(texts, "secret", "en", "zh-CN"))),
            R"({"alpha_decay":0.99,"alpha_frequency":0.0,"alpha_presence":0.0,"contents":["English: a\n\nChinese:"],)"
            R"("max_tokens":1024,"password":"[redacted]","stream":false,"temperature":1.0,"top_k":1,"top_p":0.0})");
  const std::string empty =
      json::to_string(serialize_lightning_request_for_log(new_lightning_request(texts, "", "en", "zh")));
  // An empty password stays empty in the log, so a reader can tell "none set" from a masked one.
  EXPECT_NE(empty.find(R"("password":"")"), std::string::npos);
}

TEST(LightningProtocol, ParsesBothReplyForms) {
  struct Case {
    const char* name;
    std::string body;
    // The number of texts sent, and so the number of slots the parser has to fill.
    std::size_t n;
    std::vector<std::string> translations;
    // Empty when the parse should succeed; otherwise the exact error, and `translations` is not
    // looked at.
    std::string error;
  };
  // Content is trimmed, so " b " becomes "b" and three spaces count as empty. Choices go to the
  // slot named by their index: with a count of 2, index 5 is dropped. Whole replies overwrite a
  // slot, while stream pieces are appended, so "Hel" and "lo" give "Hello". In the case where both
  // keys appear, the empty delta is taken and "m" ignored, so the next line leaves "x" and not
  // "mx".
  const Case cases[] = {
      {"choices placed by index",
       R"({"choices":[{"index":1,"message":{"content":" b "}},{"index":0,"message":{"content":"a"}}]})",
       2,
       {"a", "b"},
       ""},
      {"a choice beyond the count is dropped",
       R"({"choices":[{"index":1,"message":{"content":"b"}},{"index":0,"message":{"content":"a"}},{"index":5,"message":{"content":"z"}}]})",
       2,
       {"a", "b"},
       ""},
      {"a later choice replaces an earlier one",
       R"({"choices":[{"index":0,"message":{"content":"old"}},{"index":0,"message":{"content":"new"}}]})",
       1,
       {"new"},
       ""},
      {"no texts, any choices", R"({"choices":[{"index":3,"message":{"content":"x"}}]})", 0, {}, ""},
      {"a missing index",
       R"({"choices":[{"index":0,"message":{"content":"a"}}]})",
       2,
       {},
       "missing translation for choice index 1"},
      {"blank content",
       R"({"choices":[{"index":0,"message":{"content":"   "}}]})",
       1,
       {},
       "choice 0 returned empty content"},
      {"absent content counts as empty",
       R"({"choices":[{"index":0,"message":{}}]})",
       1,
       {},
       "choice 0 returned empty content"},
      {"stream pieces",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\r\n\r\ndata: [DONE]\n",
       1,
       {"Hello"},
       ""},
      {"delta wins over message",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"},\"message\":{\"content\":\"m\"}}]}\n"
       "data: {\"choices\":[{\"index\":0,\"message\":{\"content\":\"x\"}}]}\n",
       1,
       {"x"},
       ""},
      {"lines after [DONE] are still read",
       "data: [DONE]\ndata: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"late\"}}]}\n",
       1,
       {"late"},
       ""},
      {"an empty stream slot",
       "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"b\"}}]}\n",
       2,
       {},
       "missing translation for stream choice index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_rwkv_api_response(c.body, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, c.translations);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(LightningProtocol, ReportsUnreadableRepliesWithTheReaderText) {
  struct Case {
    const char* name;
    std::string body;
    const char* prefix;
  };
  // The prefix tells which path read the body: an indented "data:" line anywhere is enough to
  // choose the stream path, even after a valid JSON document. A missing `message` or a null
  // content is a read error, whereas an absent content key is accepted by the reader and reported
  // as empty content in the test above.
  const Case cases[] = {
      {"empty body", "", "JSON parse failed: EOF while parsing"},
      {"choice without message", R"({"choices":[{"index":0}]})", "JSON parse failed: missing field `message`"},
      {"choice without index", R"({"choices":[{"message":{"content":"a"}}]})",
       "JSON parse failed: missing field `index`"},
      {"null content", R"({"choices":[{"index":0,"message":{"content":null}}]})",
       "JSON parse failed: invalid type: null"},
      {"repeated key", R"({"choices":[],"choices":[]})", "JSON parse failed: duplicate field `choices`"},
      {"trailing text", R"({"choices":[]} x)", "JSON parse failed: trailing characters"},
      {"a data line further down makes it a stream", "{\"choices\":[]}\n  data: x", "stream JSON parse failed: "},
      {"truncated stream chunk", "data: {\"choices\":[{\"index\":0,\"delta\":{\"con", "stream JSON parse failed: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_rwkv_api_response(c.body, 1);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with(c.prefix)) << parsed.error();
  }
}

TEST(LightningProtocol, PreviewMasksSecretsAndCutsAt2000Characters) {
  // Each occurrence is masked, not just the first one.
  EXPECT_EQ(preview_raw_response("tok a tok b pw", "tok", "pw"), "<redacted> a <redacted> b <redacted>");
  // An empty secret masks nothing, so "pw" stays readable here.
  EXPECT_EQ(preview_raw_response("tok pw", "tok", ""), "<redacted> pw");
  std::string long_body;
  for (int i = 0; i < 5000; ++i) long_body += "界";
  const std::string preview = preview_raw_response(long_body, "", "");
  // The limit counts characters, not bytes. The character used takes 3 bytes in UTF-8, so 2000 of
  // the 5000 remain as 6000 bytes, and none is cut in half.
  EXPECT_EQ(preview.size(), 2000u * 3);
}

TEST(LightningProtocol, WritesTheResultCompactInKeyOrder) {
  // With the flag false the preview stays empty although a body is passed in. With true, as
  // further down, the body is kept with the token masked.
  RwkvApiResult failed = new_api_failure_result(std::nullopt, "body tok", "tok", "", false, "RWKV API 请求失败: x",
                                                std::chrono::steady_clock::now());
  // The measured time differs from run to run, so it is overwritten to make the serialized text
  // fixed.
  failed.latency_ms = 7;
  EXPECT_EQ(
      serialize_rwkv_api_result(failed),
      R"({"ok":false,"statusCode":null,"translations":[],"rawResponsePreview":"","message":"RWKV API 请求失败: x","latencyMs":7})");
  RwkvApiResult with_preview =
      new_api_failure_result(401, "no tok", "tok", "", true, "m", std::chrono::steady_clock::now());
  EXPECT_EQ(with_preview.status_code, 401);
  EXPECT_EQ(with_preview.raw_response_preview, "no <redacted>");
}

}  // namespace
}  // namespace velmora::rwkv_api
