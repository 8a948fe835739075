/*
 * Pins how request records are read from JSON, in object form by key and in array form by
 * position, along with the exact error texts. The tests go through read(), which parses the text
 * and converts it to the record: the text itself must be valid JSON, while a conversion error is
 * handed back for the test to compare. Reading checks shape and type only, so empty strings and
 * zero numbers pass.
 */
#include "rwkv_api/request_records.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"

namespace velmora::rwkv_api {
namespace {

// The record type has to be named at the call, since the text argument gives nothing to deduce it
// from.
template <class T>
std::expected<T, std::string> read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return json::from_value<T>(*value);
}

// Holds zero numbers, empty secrets, an unknown nested key and no source language. The extra
// "base_url" is just another unknown key: it neither replaces "baseUrl" nor counts as a duplicate
// of it.
constexpr std::string_view kStart =
    R"({"runId":"r","jobId":"j","translationFileId":"t","sourceSegmentIds":["a","b"],"baseUrl":"u",)"
    R"("endpoint":"e","internalToken":"","bodyPassword":"","timeoutMs":0,"targetLang":"zh-CN","batchSize":0,)"
    R"("unknown":{"deep":[1,2]},"base_url":"ignored"})";

TEST(RequestRecords, ReadTheObjectFormWithoutJudgingValues) {
  auto start = read<RwkvTranslationRunStartRequest>(kStart);
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(start->source_segment_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(start->internal_token, "");
  EXPECT_EQ(start->timeout_ms, 0u);
  EXPECT_EQ(start->batch_size, 0u);
  EXPECT_FALSE(start->source_lang.has_value());

  auto translate = read<RwkvTranslationApiTranslateRequest>(
      R"({"sourceTexts":[],"timeoutMs":18446744073709551615,"bodyPassword":"p","internalToken":"t",)"
      R"("endpoint":"","baseUrl":"b","sourceLang":null})");
  ASSERT_TRUE(translate.has_value()) << translate.error();
  // The largest 64-bit value has to survive exactly; a detour through a double would round it.
  EXPECT_EQ(translate->timeout_ms, 18446744073709551615u);
  // A null and an absent key both read as no value: the source language is null in this text, and
  // the target language is left out.
  EXPECT_FALSE(translate->source_lang.has_value());
  EXPECT_FALSE(translate->target_lang.has_value());
  EXPECT_TRUE(translate->source_texts.empty());

  auto empty_lang = read<RwkvTranslationApiTranslateRequest>(
      R"({"sourceTexts":["x"],"timeoutMs":1,"bodyPassword":"","internalToken":"","endpoint":"","baseUrl":"",)"
      R"("sourceLang":""})");
  ASSERT_TRUE(empty_lang.has_value());
  // An empty string is a value and stays distinct from null. The one-shot translation depends on
  // this, since it keeps an empty code instead of applying the default.
  EXPECT_EQ(empty_lang->source_lang, "");
}

TEST(RequestRecords, RefuseBadShapesWithTheReaderMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Has neither braces nor a time-out, so that the cases can append their own.
  const std::string probe_keys = R"("baseUrl":"b","endpoint":"e","internalToken":"t","bodyPassword":"p")";
  // The first missing-key case lacks both the address and the time-out, and the error names the
  // address because it comes first in the record. Keys are compared with their case, so "BaseUrl"
  // does not count. A required string refuses null.
  const Case cases[] = {
      {"null record", "null", "invalid type: null, expected struct RwkvTranslationApiProbeRequest"},
      {"number record", "5", "invalid type: integer `5`, expected struct RwkvTranslationApiProbeRequest"},
      {"first missing key in record order", R"({"endpoint":"e","internalToken":"t","bodyPassword":"p"})",
       "missing field `baseUrl`"},
      {"key in another case counts as missing",
       R"({"BaseUrl":"b","endpoint":"e","internalToken":"t",)"
       R"("bodyPassword":"p","timeoutMs":1})",
       "missing field `baseUrl`"},
      {"null token", R"({"baseUrl":"b","endpoint":"e","internalToken":null,"bodyPassword":"p","timeoutMs":1})",
       "invalid type: null, expected a string"},
      {"negative time-out", "{" + probe_keys + R"(,"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {"string time-out", "{" + probe_keys + R"(,"timeoutMs":"30000"})",
       "invalid type: string \"30000\", expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<RwkvTranslationApiProbeRequest>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Both numbers equal 30000, but a decimal point or an exponent makes them floating point, and
  // they are refused instead of converted.
  for (const char* timeout : {"30000.0", "3e4"}) {
    SCOPED_TRACE(timeout);
    auto r = read<RwkvTranslationApiProbeRequest>("{" + probe_keys + R"(,"timeoutMs":)" + timeout + "}");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("invalid type: floating point")) << r.error();
  }
  // The error describes the bad element alone, without naming the key or its position.
  auto texts = read<RwkvTranslationApiTranslateRequest>("{" + probe_keys + R"(,"timeoutMs":1,"sourceTexts":[1]})");
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error(), "invalid type: integer `1`, expected a string");
  // The target language is required in a run start, so null is refused here, although the
  // translate record accepts a missing one.
  auto target = read<RwkvTranslationRunStartRequest>(R"({"runId":"r","jobId":"j","translationFileId":"t",)"
                                                     R"("sourceSegmentIds":[],"baseUrl":"u","endpoint":"e",)"
                                                     R"("internalToken":"","bodyPassword":"","timeoutMs":0,)"
                                                     R"("targetLang":null,"batchSize":1})");
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error(), "invalid type: null, expected a string");
}

TEST(RequestRecords, ReadTheArrayFormWithEveryElement) {
  auto probe = read<RwkvLlamaCppChatProbeRequest>(R"(["http://h", 30000, null, null])");
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(probe->base_url, "http://h");
  EXPECT_EQ(probe->timeout_ms, 30000u);
  EXPECT_FALSE(probe->source_lang.has_value());

  // Optional fields may be left out as keys but not as array elements: they need a written null,
  // so three of four elements are too few.
  auto short_form = read<RwkvLlamaCppChatProbeRequest>(R"(["http://h", 30000, null])");
  ASSERT_FALSE(short_form.has_value());
  EXPECT_EQ(short_form.error(), "invalid length 3, expected struct RwkvLlamaCppChatProbeRequest with 4 elements");

  // A surplus element gets a different message from a missing one.
  auto long_form = read<RwkvMobileBatchChatProbeRequest>(R"(["http://h", 30000, null, null, "x"])");
  ASSERT_FALSE(long_form.has_value());
  EXPECT_EQ(long_form.error(), "invalid length 5, expected fewer elements in array");
  // The record's elements are read before the length is judged.
  auto bad_then_long = read<RwkvMobileBatchChatProbeRequest>(R"(["http://h", -1, null, null, "x"])");
  ASSERT_FALSE(bad_then_long.has_value());
  EXPECT_EQ(bad_then_long.error(), "invalid value: integer `-1`, expected u64");

  // Twelve elements in record order, with null in the place of the source language. The token and
  // the password are neighbours of the same type, so a swap would read without an error; the check
  // of the token catches it.
  auto start = read<RwkvTranslationRunStartRequest>(R"(["r","j","t",["s1"],"u","e","tok","pw",1000,null,"zh-CN",2])");
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(start->batch_size, 2u);
  EXPECT_EQ(start->internal_token, "tok");
}

}  // namespace
}  // namespace velmora::rwkv_api
