/*
 * Covers three stored records, translation files, revisions and cleanup tasks, with the same
 * pattern: read a text that mixes object and array forms, compare the pretty output exactly, then
 * check refusals by full message. Between these come the rules that derive data: ids made from
 * slugs, counts and status made from entries or pages, and a revision's translations taken from a
 * file's segments. The rebuild test joins the id and count rules, since it expects the new id,
 * counts and status together. Array forms are strict about a missing last element, even where the
 * object form lets the same key be absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora_jobs/records/cleanup_task.h"
#include "velmora_jobs/records/revision.h"
#include "velmora_jobs/records/translation_file.h"

namespace velmora::jobs {
namespace {

TEST(TranslationFileRecord, ListRoundTripsAndDropsUnknownKeys) {
  // The first entry omits `exportedAt` and has an unknown key, the second is in array form with a
  // status that is no known word. The output has to show null, no `extra`, and "odd" unchanged.
  const std::string text = R"([
  {"id":"tr-file-1-zh-cn","sourceFileId":"file-1","targetLang":"zh-CN","status":"translated","segmentCount":2,
   "completedSegments":2,"failedSegments":0,"updatedAt":"1700000000001","extra":[{"a":1}]},
  ["tr-file-2-ja","file-2","ja","odd",0,0,0,"5","6"]
])";
  auto files = deserialize_translation_files(text);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_FALSE((*files)[0].exported_at);
  std::string pretty;
  serialize_translation_files(pretty, *files, json::Style::Pretty);
  EXPECT_EQ(pretty, R"([
  {
    "id": "tr-file-1-zh-cn",
    "sourceFileId": "file-1",
    "targetLang": "zh-CN",
    "status": "translated",
    "segmentCount": 2,
    "completedSegments": 2,
    "failedSegments": 0,
    "updatedAt": "1700000000001",
    "exportedAt": null
  },
  {
    "id": "tr-file-2-ja",
    "sourceFileId": "file-2",
    "targetLang": "ja",
    "status": "odd",
    "segmentCount": 0,
    "completedSegments": 0,
    "failedSegments": 0,
    "updatedAt": "5",
    "exportedAt": "6"
  }
])");
  std::string compact;
  serialize_translation_file(compact, (*files)[1], json::Style::Compact);
  EXPECT_EQ(compact, R"({"id":"tr-file-2-ja","sourceFileId":"file-2","targetLang":"ja","status":"odd",)"
                     R"("segmentCount":0,"completedSegments":0,"failedSegments":0,"updatedAt":"5","exportedAt":"6"})");
  // Position 8 is the last of the nine fields, counted from 0 in the order they are written.
  EXPECT_EQ(translation_file_field_index("exportedAt"), 8u);
  EXPECT_FALSE(translation_file_field_index("extra"));
}

TEST(TranslationFileRecord, ReaderRefusesWithExactMessages) {
  // Ends with a comma so that a case can append its next key. With the list bracket it takes 77
  // characters, which puts a `segmentCount` value at column 93: `-1` ends at 94, `2.0` at 95.
  const std::string head = R"({"id":"t","sourceFileId":"file-1","targetLang":"zh","status":"untranslated",)";
  // An exponent makes a number floating point even when its value is whole, so `1e3` is refused
  // and shown as `1000.0`. A repeated key is reported at the colon after its second appearance.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"status twice", "[" + head + R"("status":"x"}])", "duplicate field `status` at line 1 column 86"},
      {"no updatedAt", "[" + head + R"("segmentCount":0,"completedSegments":0,"failedSegments":0}])",
       "missing field `updatedAt` at line 1 column 134"},
      {"count -1", "[" + head + R"("segmentCount":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 94"},
      {"count 2.0", "[" + head + R"("segmentCount":2.0}])",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 95"},
      {"count 1e3", "[" + head + R"("segmentCount":1e3}])",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 95"},
      {"array of 8", R"([["t","file-1","zh","s",0,0,0,"1"]])",
       "invalid length 8, expected struct VelmoraTranslationFile with 9 elements at line 1 column 33"},
      {"array of 10", R"([["t","file-1","zh","s",0,0,0,"1",null,1]])", "trailing characters at line 1 column 40"},
      {"a number", "[1]", "invalid type: integer `1`, expected struct VelmoraTranslationFile at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_translation_files(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // All nine elements with a null at the end are accepted, so in array form `exportedAt` may be
  // null but may not be left off, as the array of 8 shows.
  auto zero = deserialize_translation_file(std::string_view(R"(["t","file-1","zh","s",0,0,0,"1",null])"));
  ASSERT_TRUE(zero) << zero.error();
}

// Both parts of the id go through the same slug: ASCII letters become lower case, other characters
// outside letters and digits become "-", and dashes at the ends are trimmed. " (zh-CN). " thus
// gives "zh-cn". When nothing remains, as for "中文", the slug is "item". Different spellings can
// therefore lead to one id, so an id cannot be turned back into its language.
TEST(TranslationFileRecord, SlugAndIdRule) {
  struct Case {
    std::string source_file_id, target_lang, id;
  } cases[] = {
      {"file-1", "zh-CN", "tr-file-1-zh-cn"},
      {"file-1", "zh-cn", "tr-file-1-zh-cn"},
      {"file-1", "zh_CN", "tr-file-1-zh-cn"},
      {"file-1", " (zh-CN). ", "tr-file-1-zh-cn"},
      {"file-1", "中文", "tr-file-1-item"},
      {"file-1", "", "tr-file-1-item"},
      {"File_2", "pt  BR", "tr-file-2-pt--br"},  // runs inside are kept
      {"file-1", "zh\xC3\xA9x", "tr-file-1-zh-x"},  // one "-" per scalar value, not per byte
      {"__", "ja", "tr-item-ja"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_lang);
    EXPECT_EQ(translation_file_id(c.source_file_id, c.target_lang), c.id);
  }
}

// Leaves the texts at their defaults, because the counts below depend on the status alone.
TranslationSegment entry(std::string status) {
  TranslationSegment s;
  s.status = std::move(status);
  return s;
}

// Skipped entries are left out of the total, unlike in the job summary, where they count as
// finished: done, edited and skipped give 2 of 2. With nothing counted the status is
// "untranslated", not "translated". Translating outranks failed, and an unknown word adds to the
// total only.
TEST(TranslationFileRecord, StatusAndCountsFromEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;
    TranslationCounts counts;
  } cases[] = {
      {"done edited skipped", {"done", "edited", "skipped"}, {2, 2, 0, "translated"}},
      {"only skipped", {"skipped", "skipped"}, {0, 0, 0, "untranslated"}},
      {"empty", {}, {0, 0, 0, "untranslated"}},
      {"failed and translating", {"failed", "translating"}, {2, 0, 1, "translating"}},
      {"failed and done", {"failed", "done"}, {2, 1, 1, "failed"}},
      {"unknown word", {"done", "mystery"}, {2, 1, 0, "untranslated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TranslationSegment> entries;
    for (const auto& s : c.statuses) entries.push_back(entry(s));
    EXPECT_EQ(translation_counts_from_segments(entries), c.counts);
  }
  // The arguments are total, completed and failed pages. A full count needs a total above zero to
  // become "translated", and one failure is enough for "failed".
  EXPECT_EQ(translation_counts_from_pages(3, 3, 0), (TranslationCounts{3, 3, 0, "translated"}));
  EXPECT_EQ(translation_counts_from_pages(3, 2, 1), (TranslationCounts{3, 2, 1, "failed"}));
  EXPECT_EQ(translation_counts_from_pages(0, 0, 0), (TranslationCounts{0, 0, 0, "untranslated"}));
  EXPECT_EQ(translation_counts_from_pages(3, 1, 0), (TranslationCounts{3, 1, 0, "untranslated"}));
}

TEST(TranslationFileRecord, RebuildRecountsRenamesAndClearsTheExport) {
  // Starts with a wrong id, wrong counts and an export time, so a field that the rebuild fails to
  // refresh would show up in the comparison.
  VelmoraTranslationFile file{"old", "file-1", "zh-CN", "translated", 9, 9, 0, "1", "2"};
  std::vector<TranslationSegment> entries = {entry("done"), entry("pending")};
  // One done and one pending entry give 2 counted, 1 completed and "untranslated". The id is
  // derived again from file and language, the given time becomes the update time, and the export
  // time is cleared, while file id and language stay.
  rebuild_translation_file(file, entries, "3");
  EXPECT_EQ(file,
            (VelmoraTranslationFile{"tr-file-1-zh-cn", "file-1", "zh-CN", "untranslated", 2, 1, 0, "3", std::nullopt}));
}

TEST(RevisionRecord, RoundTripKeepsNullAndEmptyScopes) {
  // `s1` appears twice inside the translations map, where the last value wins; a repeated field of
  // a record itself is an error instead. One entry has no `scopeBlockIds` and the other an empty
  // list.
  const std::string text = R"([
  {"id":"file-1-file-retranslation-9","jobId":"job-a-1","fileId":"file-1","createdAt":"9","targetLang":"zh-CN",
   "reason":"file-retranslation","segmentTranslations":{"s1":"a","s1":"b"}},
  ["file-1-x-9","job-a-1","file-1","9","en","ja","x",[],{}]
])";
  auto revisions = deserialize_revisions(text);
  ASSERT_TRUE(revisions) << revisions.error();
  ASSERT_EQ(revisions->size(), 2u);
  // Absent scope reads as none and is written as null, whereas the second revision keeps its empty
  // list; the two must not be merged.
  EXPECT_FALSE((*revisions)[0].scope_block_ids);
  EXPECT_EQ((*revisions)[0].segment_translations, (json::StringMap{{"s1", "b"}}));
  // With at most one member in each map the order cannot vary, so the exact text can be compared
  // here.
  std::string pretty;
  serialize_revisions(pretty, *revisions, json::Style::Pretty);
  EXPECT_EQ(pretty, R"([
  {
    "id": "file-1-file-retranslation-9",
    "jobId": "job-a-1",
    "fileId": "file-1",
    "createdAt": "9",
    "sourceLang": null,
    "targetLang": "zh-CN",
    "reason": "file-retranslation",
    "scopeBlockIds": null,
    "segmentTranslations": {
      "s1": "b"
    }
  },
  {
    "id": "file-1-x-9",
    "jobId": "job-a-1",
    "fileId": "file-1",
    "createdAt": "9",
    "sourceLang": "en",
    "targetLang": "ja",
    "reason": "x",
    "scopeBlockIds": [],
    "segmentTranslations": {}
  }
])");

  // Member order is the hash table's; compare by reading back.
  TranslationRevision many = (*revisions)[0];
  many.scope_block_ids = std::vector<std::string>{"b-1", "b-2"};
  many.segment_translations = {{"s1", "一"}, {"s2", "二"}, {"s3", "三"}};
  std::string compact;
  serialize_revision(compact, many, json::Style::Compact);
  auto back = deserialize_revision(std::string_view(compact));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, many);
  // As the exact text is not fixed for three members, the compact style is checked by the absence
  // of line breaks.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(revision_field_index("segmentTranslations"), 8u);
  EXPECT_FALSE(revision_field_index("scope_block_ids"));
}

TEST(RevisionRecord, ReaderRefusesWithExactMessages) {
  // Has no `sourceLang`, which is optional, so the faults added by the cases are the ones
  // reported. It is 87 characters long, which puts a null map at columns 110 to 113.
  const std::string head = R"({"id":"r","jobId":"j","fileId":"file-1","createdAt":"1","targetLang":"zh","reason":"x",)";
  // `scopeBlockIds` is filled in when an array ends before it, but the translations map is
  // required. Arrays of 7 and 8 elements therefore both report length 8. Null is refused for the
  // map and for a member of it.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"member null", head + R"("segmentTranslations":{"s":null}})",
       "invalid type: null, expected a string at line 1 column 118"},
      {"map null", head + R"("segmentTranslations":null})", "invalid type: null, expected a map at line 1 column 113"},
      {"no map", head + R"("scopeBlockIds":["b"]})", "missing field `segmentTranslations` at line 1 column 108"},
      {"scope of numbers", head + R"("scopeBlockIds":[1],"segmentTranslations":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 105"},
      {"array of 8", R"(["r","j","file-1","1",null,"zh","x",null])",
       "invalid length 8, expected struct TranslationRevision with 9 elements at line 1 column 40"},
      {"array of 7", R"(["r","j","file-1","1",null,"zh","x"])",
       "invalid length 8, expected struct TranslationRevision with 9 elements at line 1 column 35"},
      {"a string", R"("r")", "invalid type: string \"r\", expected struct TranslationRevision at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_revision(std::string_view(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

// The file id and the translation are optional so that a case can leave them out, which differs
// from passing an empty text.
Segment seg(std::string id, std::optional<std::string> file, std::string status, std::string source,
            std::optional<std::string> translation) {
  Segment s;
  s.id = std::move(id);
  s.file_id = std::move(file);
  s.status = std::move(status);
  s.source_text = std::move(source);
  s.translated_text = std::move(translation);
  return s;
}

TEST(RevisionRecord, SegmentTranslationsTakeTheFilesTranslatedCountedSegments) {
  // Apart from `a` and `g`, each segment is dropped for one reason: `b` is skipped, `c` has a
  // blank source, `d` has a blank translation, `e` has none, and `f` belongs to another file.
  std::vector<Segment> segments = {
      seg("a", std::nullopt, "done", "x", "  A \n"),  // no file id: file-1
      seg("b", "file-1", "skipped", "x", "B"),       seg("c", "file-1", "done", " \u3000", "C"),
      seg("d", "file-1", "done", "x", "\u00a0"),     seg("e", "file-1", "pending", "x", std::nullopt),
      seg("f", "file-2", "done", "x", "F"),          seg("g", "file-1", "mystery", "x", "G1"),
      seg("g", "file-1", "done", "x", "G2"),  // a later segment with the same id wins
  };
  // Values are trimmed, so "  A \n" becomes "A". The status need not be a finished one: the first
  // `g` has an unknown word, and it is missing from the result because the later `g` overwrites
  // it.
  EXPECT_EQ(revision_segment_translations("file-1", segments), (json::StringMap{{"a", "A"}, {"g", "G2"}}));
  EXPECT_TRUE(revision_segment_translations("file-3", segments).empty());
  // The id joins file id, reason and time with dashes as they are, without the slug rule used for
  // translation files.
  EXPECT_EQ(revision_id("file-1", "language-change", "1700000000000"), "file-1-language-change-1700000000000");
  EXPECT_TRUE(is_revision_reason("selection-retranslation"));
  EXPECT_FALSE(is_revision_reason("File-retranslation"));
}

TEST(CleanupTaskRecord, ListRoundTripsPrettyAndRefusesFaults) {
  // One task in object form and one in array form; both come out as objects, with the Chinese
  // error text unescaped.
  auto tasks = deserialize_cleanup_tasks(
      R"([{"jobId":"job-a-1","path":"/d/jobs/job-a-1","createdAt":"1","lastError":null},["j","/p","2","无法移动"]])");
  ASSERT_TRUE(tasks) << tasks.error();
  std::string out;
  serialize_cleanup_tasks(out, *tasks);
  EXPECT_EQ(out, R"([
  {
    "jobId": "job-a-1",
    "path": "/d/jobs/job-a-1",
    "createdAt": "1",
    "lastError": null
  },
  {
    "jobId": "j",
    "path": "/p",
    "createdAt": "2",
    "lastError": "无法移动"
  }
])");
  // The four elements are all needed in array form, including a `lastError` that may be null. The
  // missing `createdAt` is reported at column 25, the character before the closing brace.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"([["j","/p","2"]])",
       "invalid length 3, expected struct DeleteCleanupTask with 4 elements at line 1 column 14"},
      {R"([["j","/p","2",null,1]])", "trailing characters at line 1 column 21"},
      {R"([{"jobId":"j","path":"/p"}])", "missing field `createdAt` at line 1 column 25"},
      {R"([{"jobId":"j","jobId":"j"}])", "duplicate field `jobId` at line 1 column 22"},
      {R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = deserialize_cleanup_tasks(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::jobs
