/*
 * Holds two readers of the same segment record to their rules: one takes file text directly, the
 * other takes an already parsed JSON value, as arguments arrive. Most inputs come from a single
 * object template with chosen keys replaced or dropped, and go through both readers so that their
 * differences are explicit. File errors carry line and column, argument errors do not, and the two
 * disagree on repeated keys, on surplus array elements and on which of two faults is met first.
 * The remaining tests cover the writers, the key lookup and the rules for which segments count and
 * which file they belong to.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "velmora_jobs/records/segment.h"

namespace velmora::jobs {
namespace {

// A valid segment object in declared key order, with some keys replaced by other JSON text or
// left out (nullopt).
std::string segment_object(const std::map<std::string, std::optional<std::string>>& changes = {}) {
  // Values are raw JSON, so a string needs its own quotes. The unchanged object is 282 characters
  // long, and the expected columns below depend on that.
  static const std::vector<std::pair<std::string, std::string>> base = {
      {"id", R"("b-segment-1")"},   {"blockId", R"("b")"},
      {"fileId", R"("file-1")"},    {"order", "1"},
      {"sourceText", R"("Hi.")"},   {"translatedText", "null"},
      {"sourceLang", R"("en")"},    {"targetLang", R"("zh-CN")"},
      {"kind", R"("paragraph")"},   {"preserveWhitespace", "true"},
      {"status", R"("pending")"},   {"blockOrder", "1"},
      {"segmentIndexInBlock", "0"}, {"error", "null"},
      {"translationHistory", "[]"}};
  std::string out = "{";
  for (const auto& [key, value] : base) {
    std::optional<std::string> v = value;
    // A lookup has three outcomes: not in `changes` keeps the base value, a text replaces it, and
    // nullopt drops the key. Names missing from the base table are ignored, so an extra key has to
    // be inserted into the text by the caller.
    if (auto it = changes.find(key); it != changes.end()) v = it->second;
    if (!v) continue;
    // Tests the output length instead of the loop position, so no stray comma appears when the
    // first key is dropped.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + *v;
  }
  return out + "}";
}

std::expected<Segment, std::string> from_argument_text(const std::string& text) {
  auto v = json::parse(text);
  // The prefix sets a JSON syntax failure apart from a refusal by the record reader, whose
  // messages are compared exactly.
  if (!v) return std::unexpected("parse: " + v.error());
  return segment_from_value(*v);
}

TEST(SegmentRecord, RichSegmentsFileReadsAndWritesBackPretty) {
  // Keys out of order, an unknown key with a nested value, a history entry in array form.
  const std::string file = R"([
 {"blockId":"doc-block-2","id":"doc-block-2-segment-1","order":3,"sourceText":"Tab\there é",
  "translatedText":"译文","sourceLang":null,"targetLang":"zh-CN","kind":"heading","extra":{"x":[1,{}]},
  "preserveWhitespace":true,"status":"wordless","blockOrder":2,"segmentIndexInBlock":0,"error":"\u001f",
  "translationHistory":[["h-1",null,"old","1700000000000","en","ja","language-change"]]},
 ["b","b-segment-1",null,0,"","","en","zh-CN","paragraph",false,"done",null,null,null]
])";
  auto segments = deserialize_segments(file);
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(segments->size(), 2u);
  // A status outside the known words is stored and written back unchanged; the reader does not
  // check it against a list.
  EXPECT_EQ((*segments)[0].status, "wordless");
  EXPECT_FALSE((*segments)[1].file_id);
  // The second element has 14 values, one short of the full 15, and the missing last one is the
  // history, which becomes empty.
  EXPECT_TRUE((*segments)[1].translation_history.empty());

  std::string pretty;
  serialize_segments(pretty, *segments, json::Style::Pretty);
  EXPECT_EQ(pretty, R"([
  {
    "id": "doc-block-2-segment-1",
    "blockId": "doc-block-2",
    "fileId": null,
    "order": 3,
    "sourceText": "Tab\there é",
    "translatedText": "译文",
    "sourceLang": null,
    "targetLang": "zh-CN",
    "kind": "heading",
    "preserveWhitespace": true,
    "status": "wordless",
    "blockOrder": 2,
    "segmentIndexInBlock": 0,
    "error": "\u001f",
    "translationHistory": [
      {
        "id": "h-1",
        "runId": null,
        "translatedText": "old",
        "createdAt": "1700000000000",
        "sourceLang": "en",
        "targetLang": "ja",
        "reason": "language-change"
      }
    ]
  },
  {
    "id": "b",
    "blockId": "b-segment-1",
    "fileId": null,
    "order": 0,
    "sourceText": "",
    "translatedText": "",
    "sourceLang": "en",
    "targetLang": "zh-CN",
    "kind": "paragraph",
    "preserveWhitespace": false,
    "status": "done",
    "blockOrder": null,
    "segmentIndexInBlock": null,
    "error": null,
    "translationHistory": []
  }
])");

  std::string compact;
  // The array-form segment comes out as an object here too, and its empty `translatedText` stays
  // "" instead of turning into null.
  serialize_segment(compact, (*segments)[1], json::Style::Compact);
  EXPECT_EQ(compact,
            R"({"id":"b","blockId":"b-segment-1","fileId":null,"order":0,"sourceText":"","translatedText":"",)"
            R"("sourceLang":"en","targetLang":"zh-CN","kind":"paragraph","preserveWhitespace":false,)"
            R"("status":"done","blockOrder":null,"segmentIndexInBlock":null,"error":null,"translationHistory":[]})");

  auto again = deserialize_segments(pretty);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *segments);
}

// Runs the same checks twice, once with the optional keys set to null and once with them dropped,
// and expects one identical output, in which the null keys are always written out.
TEST(SegmentRecord, AbsentAndNullOptionalsBothReadAsNone) {
  for (const char* null_or_absent : {"null", "absent"}) {
    SCOPED_TRACE(null_or_absent);
    std::optional<std::string> v;
    if (std::string(null_or_absent) == "null") v = "null";
    // `translationHistory` is dropped in both rounds because, unlike the others, it may be absent
    // but must not be null.
    std::string text = segment_object({{"fileId", v},
                                       {"translatedText", v},
                                       {"sourceLang", v},
                                       {"blockOrder", v},
                                       {"segmentIndexInBlock", v},
                                       {"error", v},
                                       {"translationHistory", std::nullopt}});
    // Both readers have to agree, so one loop body checks the file reader's result and then the
    // argument reader's.
    for (auto read : {deserialize_segment(std::string_view(text)), from_argument_text(text)}) {
      ASSERT_TRUE(read) << read.error();
      // Tests presence, not value: an optional holding 0 or an empty text would also fail this.
      EXPECT_FALSE(read->file_id || read->translated_text || read->source_lang || read->block_order ||
                   read->segment_index_in_block || read->error);
      EXPECT_TRUE(read->translation_history.empty());
      std::string out;
      serialize_segment(out, *read, json::Style::Compact);
      EXPECT_EQ(
          out,
          R"({"id":"b-segment-1","blockId":"b","fileId":null,"order":1,"sourceText":"Hi.","translatedText":null,)"
          R"("sourceLang":null,"targetLang":"zh-CN","kind":"paragraph","preserveWhitespace":true,)"
          R"("status":"pending","blockOrder":null,"segmentIndexInBlock":null,"error":null,"translationHistory":[]})");
    }
  }
}

struct ErrorCase {
  std::string name;
  std::string text;
  std::string file_error;      // from segments.json text (one element)
  std::string argument_error;  // from the parsed argument; empty: only that it fails
};

// Each text has to be refused by both readers. The file reader gives the last character of a bad
// value: `order` starts at column 61, so `-1` ends at 62 and the 20 digits of
// 18446744073709551616, one more than 64 bits hold, end at 80.
TEST(SegmentRecord, ReadersRefuseWithExactMessages) {
  // With several keys missing, the first in declared order is named, whatever else is absent. In
  // array form a missing `fileId` is filled in, so 2 and 3 elements both report length 3, but a
  // missing `error` is not, so 13 elements report 13. With 16 elements the file reader complains
  // of trailing characters, while the argument reader knows the full length.
  const ErrorCase cases[] = {
      {"history null", segment_object({{"translationHistory", "null"}}),
       "invalid type: null, expected a sequence at line 1 column 283", "invalid type: null, expected a sequence"},
      {"no id and no status", segment_object({{"id", std::nullopt}, {"status", std::nullopt}}),
       "missing field `id` at line 1 column 243", "missing field `id`"},
      {"no preserveWhitespace and no status",
       segment_object({{"preserveWhitespace", std::nullopt}, {"status", std::nullopt}}),
       "missing field `preserveWhitespace` at line 1 column 236", "missing field `preserveWhitespace`"},
      {"preserveWhitespace as text", segment_object({{"preserveWhitespace", R"("true")"}}),
       "invalid type: string \"true\", expected a boolean at line 1 column 188",
       "invalid type: string \"true\", expected a boolean"},
      {"preserveWhitespace as 1", segment_object({{"preserveWhitespace", "1"}}),
       "invalid type: integer `1`, expected a boolean at line 1 column 183",
       "invalid type: integer `1`, expected a boolean"},
      {"order -1", segment_object({{"order", "-1"}}), "invalid value: integer `-1`, expected u64 at line 1 column 62",
       "invalid value: integer `-1`, expected u64"},
      {"order minus zero", segment_object({{"order", "-0"}}),
       "invalid value: integer `-0`, expected u64 at line 1 column 62", "invalid value: integer `-0`, expected u64"},
      {"order 1.0", segment_object({{"order", "1.0"}}),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 63",
       "invalid type: floating point `1.0`, expected u64"},
      {"order in quotes", segment_object({{"order", R"("1")"}}),
       "invalid type: string \"1\", expected u64 at line 1 column 63", "invalid type: string \"1\", expected u64"},
      {"order beyond 64 bits", segment_object({{"order", "18446744073709551616"}}),
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 80", ""},
      {"blockOrder -1", segment_object({{"blockOrder", "-1"}}),
       "invalid value: integer `-1`, expected u64 at line 1 column 221", "invalid value: integer `-1`, expected u64"},
      {"key in another case", segment_object({{"blockId", std::nullopt}}),
       "missing field `blockId` at line 1 column 281", "missing field `blockId`"},
      {"id null", segment_object({{"id", "null"}}), "invalid type: null, expected a string at line 1 column 10",
       "invalid type: null, expected a string"},
      {"a string", R"("s")", "invalid type: string \"s\", expected struct Segment at line 1 column 3",
       "invalid type: string \"s\", expected struct Segment"},
      {"a number", "5", "invalid type: integer `5`, expected struct Segment at line 1 column 1",
       "invalid type: integer `5`, expected struct Segment"},
      {"null", "null", "invalid type: null, expected struct Segment at line 1 column 4",
       "invalid type: null, expected struct Segment"},
      {"array of 13", R"(["s","b",null,1,"t",null,null,"zh-CN","paragraph",true,"pending",null,null])",
       "invalid length 13, expected struct Segment with 15 elements at line 1 column 74",
       "invalid length 13, expected struct Segment with 15 elements"},
      {"array of 2", R"(["s","b"])", "invalid length 3, expected struct Segment with 15 elements at line 1 column 8",
       "invalid length 3, expected struct Segment with 15 elements"},
      {"array of 3", R"(["s","b",null])",
       "invalid length 3, expected struct Segment with 15 elements at line 1 column 13",
       "invalid length 3, expected struct Segment with 15 elements"},
      {"array of 16", R"(["s","b",null,1,"t",null,null,"zh-CN","paragraph",true,"pending",null,null,null,[],1])",
       "trailing characters at line 1 column 84", "invalid length 16, expected fewer elements in array"},
      // The file reader meets `status` first (text order), the argument reader `blockId` (byte order).
      {"two faults", R"({"status":1,"blockId":2})", "invalid type: integer `1`, expected a string at line 1 column 11",
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // Key names match by exact case. The inserted `BlockId` is skipped as unknown, so the error is
    // still the missing `blockId`. The offset 1 places it just after the opening brace.
    if (c.name == "key in another case") { text.insert(1, R"("BlockId":"b",)"); }
    auto file = deserialize_segment(std::string_view(text));
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error(), c.file_error);
    auto argument = from_argument_text(text);
    ASSERT_FALSE(argument);
    // An empty expectation means the message is not fixed, as for the number beyond 64 bits; the
    // refusal itself has been asserted just above.
    if (!c.argument_error.empty()) { EXPECT_EQ(argument.error(), c.argument_error); }
  }
}

TEST(SegmentRecord, ArrayFormOf14ElementsLeavesTheHistoryEmpty) {
  // The 14 values end with a null `error`, leaving out only the history. That is the shortest
  // array form accepted, since 13 values are refused above.
  const std::string text = R"(["s","b",null,1,"t",null,null,"zh-CN","paragraph",true,"pending",null,null,null])";
  auto file = deserialize_segment(std::string_view(text));
  ASSERT_TRUE(file) << file.error();
  EXPECT_FALSE(file->file_id);
  EXPECT_TRUE(file->translation_history.empty());
  auto argument = from_argument_text(text);
  ASSERT_TRUE(argument) << argument.error();
  // Equality of the whole record shows that both readers fill the missing element in the same way.
  EXPECT_EQ(*argument, *file);
}

TEST(SegmentRecord, ARepeatedKeyIsRefusedInFilesAndTheLastWinsInArguments) {
  std::string text = segment_object();
  // Inserting before the last character puts the second `status` just inside the closing brace.
  text.insert(text.size() - 1, R"(,"status":"pending")");
  auto file = deserialize_segments("[\n" + text + "]");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "duplicate field `status` at line 2 column 291");

  // The same kind of repeat, now with a different value, so the result shows which of the two was
  // kept.
  std::string argument_text = segment_object();
  argument_text.insert(argument_text.size() - 1, R"(,"status":"done")");
  auto argument = from_argument_text(argument_text);
  ASSERT_TRUE(argument) << argument.error();
  EXPECT_EQ(argument->status, "done");
}

// One bad element refuses the entire list, even after a good one. The column counts from the start
// of the text: bracket 1, object 282, comma 1 and `"s"` 3 make 287.
TEST(SegmentRecord, ListReadersNeedAnArrayAndFailWhole) {
  struct Case {
    std::string text;
    std::string file_error;
    std::string argument_error;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0", "invalid type: map, expected a sequence"},
      {"[" + segment_object() + ",\"s\"]", "invalid type: string \"s\", expected struct Segment at line 1 column 287",
       "invalid type: string \"s\", expected struct Segment"},
      {"[" + segment_object() + ",null]", "invalid type: null, expected struct Segment at line 1 column 288",
       "invalid type: null, expected struct Segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = deserialize_segments(c.text);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.file_error);
    auto v = json::parse(c.text);
    // Parsing has to succeed, so that the refusal below is known to come from the record reader
    // and not from the JSON syntax.
    ASSERT_TRUE(v);
    auto argument = segments_from_value(*v);
    ASSERT_FALSE(argument);
    EXPECT_EQ(argument.error(), c.argument_error);
  }
}

// A byte order mark is not skipped, a second value after the first is refused even on a new line,
// and a byte that is not valid UTF-8 fails with a message that has no position.
TEST(SegmentRecord, FileTextMustBeOneCleanUtf8Value) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n[]", "trailing characters at line 2 column 1"},
      {"[\"\xFF\"]", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = deserialize_segments(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // White space around and inside the list is accepted. An empty list is written as `[]` without a
  // line break, even in pretty style.
  auto empty = deserialize_segments(" [ ] \n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  std::string out;
  serialize_segments(out, *empty, json::Style::Pretty);
  EXPECT_EQ(out, "[]");
}

// Indexes count from 0 in declared key order, so 14 is the last of the 15 fields. Neither a
// different case nor the snake_case spelling finds a field.
TEST(SegmentRecord, FieldIndexFollowsTheTableAndSkipsOtherKeys) {
  EXPECT_EQ(segment_field_index("id"), 0u);
  EXPECT_EQ(segment_field_index("fileId"), 2u);
  EXPECT_EQ(segment_field_index("translationHistory"), 14u);
  EXPECT_FALSE(segment_field_index("BlockId"));
  EXPECT_FALSE(segment_field_index("block_id"));
}

TEST(SegmentRecord, CountedSegmentsAreNotSkippedAndNotBlank) {
  Segment s;
  s.status = "pending";
  // Surrounding white space does not make a text blank as long as something else remains.
  s.source_text = "\u3000 text \n";
  EXPECT_TRUE(is_counted_segment(s));
  // A no-break space, an ideographic space and a tab: blankness goes by Unicode white space, not
  // just ASCII.
  s.source_text = "\u00a0\u3000\t";
  EXPECT_FALSE(is_counted_segment(s));
  // The source text is made non-blank first, so the status is the only reason left for not
  // counting the segment.
  s.source_text = "x";
  s.status = "skipped";
  EXPECT_FALSE(is_counted_segment(s));
  // No file id has been set up to here, and such a segment is assigned to "file-1".
  EXPECT_EQ(segment_file_id(s), "file-1");
  s.file_id = "file-2";
  EXPECT_EQ(segment_file_id(s), "file-2");
}

}  // namespace
}  // namespace velmora::jobs
