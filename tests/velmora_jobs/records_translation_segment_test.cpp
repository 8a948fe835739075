/*
 * Pins down how translation segments and their history entries are read from JSON and written
 * back. Records arrive by two routes: the deserialize functions take text and report a line and
 * column on failure, while the from_value functions take an already parsed json::Value and have no
 * position to report. Both routes must yield equal records for input they accept, yet they treat a
 * repeated key differently and may word a refusal differently. Expected strings are compared
 * whole, so a change in key order, spacing or wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/reader.h"
#include "velmora_jobs/records/history_entry.h"
#include "velmora_jobs/records/translation_segment.h"

namespace velmora::jobs {
namespace {

// Chains the parser and the value reader, as for a list that arrives as an argument. The "parse: "
// prefix keeps a syntax error distinct from a record that is well-formed JSON but refused by the
// reader.
std::expected<std::vector<TranslationSegment>, std::string> from_argument_text(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected("parse: " + v.error());
  return translation_segments_from_value(*v);
}

TEST(TranslationSegmentRecord, TranslationsFileRoundTripsPrettyAndCompact) {
  // The input is deliberately untidy: keys out of order, unknown keys ("Status" beside "status",
  // and a nested "x"), a missing "error", and a second segment given as an array. Array elements
  // are taken by position, in the same order in which the keys are written out below.
  const std::string file = R"([
  {"sourceSegmentId":"b-segment-1","targetLang":"zh-CN","status":"done","translatedText":"你好","Status":1,
   "translationHistory":[{"reason":"language-change","targetLang":"ja","id":"b-segment-1-history-5",
     "runId":"run-4","translatedText":"こんにちは","createdAt":"5","sourceLang":null,"x":{"y":[]}}]},
  ["b-segment-2",null,"zh-CN","odd word",""]
])";
  auto segments = deserialize_translation_segments(file);
  ASSERT_TRUE(segments) << segments.error();
  // Must stop the test on a mismatch, because the next lines index element 1.
  ASSERT_EQ(segments->size(), 2u);
  // An empty error text is a value of its own and must not collapse into null. Comparing whole
  // optionals also makes an absent error fail as a plain mismatch instead of being dereferenced.
  EXPECT_EQ((*segments)[1].error, std::optional<std::string>(""));
  EXPECT_TRUE((*segments)[1].translation_history.empty());

  std::string pretty;
  serialize_translation_segments(pretty, *segments, json::Style::Pretty);
  // Output has one fixed form whatever the input looked like: keys in record order, absent values
  // as null, an empty history as [] on one line, and unknown keys dropped. The array element comes
  // out as an object, and "odd word" passes through because status is not limited to known words.
  EXPECT_EQ(pretty, R"([
  {
    "sourceSegmentId": "b-segment-1",
    "translatedText": "你好",
    "targetLang": "zh-CN",
    "status": "done",
    "error": null,
    "translationHistory": [
      {
        "id": "b-segment-1-history-5",
        "runId": "run-4",
        "translatedText": "こんにちは",
        "createdAt": "5",
        "sourceLang": null,
        "targetLang": "ja",
        "reason": "language-change"
      }
    ]
  },
  {
    "sourceSegmentId": "b-segment-2",
    "translatedText": null,
    "targetLang": "zh-CN",
    "status": "odd word",
    "error": "",
    "translationHistory": []
  }
])");

  std::string compact;
  serialize_translation_segments(compact, *segments, json::Style::Compact);
  EXPECT_EQ(compact,
            R"([{"sourceSegmentId":"b-segment-1","translatedText":"你好","targetLang":"zh-CN","status":"done",)"
            R"("error":null,"translationHistory":[{"id":"b-segment-1-history-5","runId":"run-4",)"
            R"("translatedText":"こんにちは","createdAt":"5","sourceLang":null,"targetLang":"ja",)"
            R"("reason":"language-change"}]},{"sourceSegmentId":"b-segment-2","translatedText":null,)"
            R"("targetLang":"zh-CN","status":"odd word","error":"","translationHistory":[]}])");

  // Feeding the compact text through the other route shows that writing loses nothing the records
  // hold, and that null and [] read back as the absent text and empty history they came from.
  auto argument = from_argument_text(compact);
  ASSERT_TRUE(argument) << argument.error();
  EXPECT_EQ(*argument, *segments);
}

TEST(TranslationSegmentRecord, ReadersRefuseWithExactMessages) {
  struct Case {
    std::string name;
    std::string text;  // a list of translation segments
    // The column tells how far reading had got. For "no id and no status" the value "zh" ends at
    // column 19 and the closing brace is at 20, so the missing field is reported at 19; for "not a
    // list" nothing has been consumed, hence column 0.
    std::string file_error;
    // Often the file message without its position, but not in every case: the seventh array
    // element is "trailing characters" to the text reader, while the value reader already knows
    // the full length and reports 7.
    std::string argument_error;
  } cases[] = {
      {"history null", R"([{"sourceSegmentId":"s","targetLang":"zh","status":"done","translationHistory":null}])",
       "invalid type: null, expected a sequence at line 1 column 83", "invalid type: null, expected a sequence"},
      {"no status", R"([{"sourceSegmentId":"s","targetLang":"zh"}])", "missing field `status` at line 1 column 41",
       "missing field `status`"},
      {"no id and no status", R"([{"targetLang":"zh"}])", "missing field `sourceSegmentId` at line 1 column 19",
       "missing field `sourceSegmentId`"},
      {"id in another case", R"([{"sourceSegmentID":"s","targetLang":"zh","status":"done"}])",
       "missing field `sourceSegmentId` at line 1 column 57", "missing field `sourceSegmentId`"},
      {"text as number", R"([{"sourceSegmentId":"s","targetLang":"zh","status":"done","translatedText":5}])",
       "invalid type: integer `5`, expected a string at line 1 column 76",
       "invalid type: integer `5`, expected a string"},
      {"array of seven", R"([["s",null,"zh","pending",null,[],1]])", "trailing characters at line 1 column 35",
       "invalid length 7, expected fewer elements in array"},
      {"array of four", R"([["s",null,"zh","pending"]])",
       "invalid length 4, expected struct TranslationSegment with 6 elements at line 1 column 25",
       "invalid length 4, expected struct TranslationSegment with 6 elements"},
      {"element a string", R"(["s"])",
       "invalid type: string \"s\", expected struct TranslationSegment at line 1 column 4",
       "invalid type: string \"s\", expected struct TranslationSegment"},
      {"element a number", R"([1.5])",
       "invalid type: floating point `1.5`, expected struct TranslationSegment at line 1 column 4",
       "invalid type: floating point `1.5`, expected struct TranslationSegment"},
      {"history element a string", R"([["s",null,"zh","done",null,["h"]]])",
       "invalid type: string \"h\", expected struct TranslationHistoryEntry at line 1 column 32",
       "invalid type: string \"h\", expected struct TranslationHistoryEntry"},
      {"history entry of six", R"([["s",null,"zh","done",null,[["i",null,"t","1",null,"en"]]]])",
       "invalid length 6, expected struct TranslationHistoryEntry with 7 elements at line 1 column 56",
       "invalid length 6, expected struct TranslationHistoryEntry with 7 elements"},
      {"history entry without reason",
       R"([["s",null,"zh","done",null,[{"id":"i","translatedText":"t","createdAt":"1","targetLang":"en"}]]])",
       "missing field `reason` at line 1 column 93", "missing field `reason`"},
      {"history entry with a null text", R"([["s",null,"zh","done",null,[["i",null,null,"1",null,"en","r"]]]])",
       "invalid type: null, expected a string at line 1 column 43", "invalid type: null, expected a string"},
      // Text order meets `targetLang` first; key order meets `status` first.
      {"two faults", R"([{"targetLang":1,"status":2,"sourceSegmentId":"s"}])",
       "invalid type: integer `1`, expected a string at line 1 column 16",
       "invalid type: integer `2`, expected a string"},
      {"not a list", R"({"sourceSegmentId":"s"})", "invalid type: map, expected a sequence at line 1 column 0",
       "invalid type: map, expected a sequence"},
  };
  // Every text here has to be well-formed JSON, otherwise the argument route would fail with a
  // "parse: " message instead of the reader's own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = deserialize_translation_segments(c.text);
    // error() may only be called on a failed result, so an unexpected success ends the whole test
    // here, and the trace names the case.
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.file_error);
    auto argument = from_argument_text(c.text);
    ASSERT_FALSE(argument);
    EXPECT_EQ(argument.error(), c.argument_error);
  }
}

TEST(TranslationSegmentRecord, ARepeatedKeyIsRefusedInFilesAndTheLastWinsInArguments) {
  // Both values are "done", so the refusal comes from the repetition itself and not from a
  // conflict. Column 67 is the colon after the second "status", before its value is read.
  const std::string text = R"([{"sourceSegmentId":"s","targetLang":"zh","status":"done","status":"done"}])";
  auto file = deserialize_translation_segments(text);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "duplicate field `status` at line 1 column 67");
  // The values differ here so that the result shows which one survived: "failed", the later.
  auto argument =
      from_argument_text(R"([{"sourceSegmentId":"s","targetLang":"zh","status":"done","status":"failed"}])");
  ASSERT_TRUE(argument) << argument.error();
  EXPECT_EQ((*argument)[0].status, "failed");
}

// History is the one element an array may leave out: five elements are read with an empty history,
// while four or seven are refused in the table above. History entries have no such leeway, since
// six of their seven elements are refused.
TEST(TranslationSegmentRecord, FiveElementArrayReadsWithAnEmptyHistory) {
  const std::string text = R"(["b-segment-1",null,"zh-CN","pending",null])";
  auto file = deserialize_translation_segment(std::string_view(text));
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->translation_history.empty());
  EXPECT_FALSE(file->translated_text);
  auto v = json::parse(text);
  auto argument = translation_segment_from_value(*v);
  ASSERT_TRUE(argument) << argument.error();
  // Whole-record equality also covers the defaulted history, so both routes must fill it in alike.
  EXPECT_EQ(*argument, *file);
}

// Only runId and sourceLang are left out of the input. They read as absent and are written as
// explicit nulls, so the output has all seven keys although the input had five.
TEST(HistoryEntryRecord, ReadsWithoutItsOptionalKeysAndFromArgumentLists) {
  auto entry = deserialize_history_entry(
      std::string_view(R"({"id":"i","translatedText":"t","createdAt":"1","targetLang":"en","reason":"other"})"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(entry->run_id);
  EXPECT_FALSE(entry->source_lang);
  std::string out;
  serialize_history_entry(out, *entry, json::Style::Compact);
  EXPECT_EQ(out, R"({"id":"i","runId":null,"translatedText":"t","createdAt":"1","sourceLang":null,"targetLang":"en",)"
                 R"("reason":"other"})");

  // Wrapping the written entry in brackets makes a one-element list. Its runId and sourceLang are
  // now null instead of missing, and the entry must still equal the first one.
  auto list = history_entries_from_value(*json::parse("[" + out + "]"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], *entry);

  // Null is refused, not taken as an empty list, so a caller with an optional history has to deal
  // with null before this call.
  auto null_list = history_entries_from_value(json::Value(nullptr));
  ASSERT_FALSE(null_list);
  EXPECT_EQ(null_list.error(), "invalid type: null, expected a sequence");
  // An object without keys is still a map to the reader and does not pass as an empty list.
  auto object_list = history_entries_from_value(*json::parse("{}"));
  ASSERT_FALSE(object_list);
  EXPECT_EQ(object_list.error(), "invalid type: map, expected a sequence");

  // Positions follow the written key order, from "id" at 0 to "reason" at 6. The match is
  // case-sensitive, so "Reason" finds nothing.
  EXPECT_EQ(history_entry_field_index("id"), 0u);
  EXPECT_EQ(history_entry_field_index("reason"), 6u);
  EXPECT_FALSE(history_entry_field_index("Reason"));
}

}  // namespace
}  // namespace velmora::jobs
