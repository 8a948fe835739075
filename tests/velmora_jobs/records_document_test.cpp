/*
 * Pins the JSON form of the document record and of its source files and blocks, in both
 * directions. Reading accepts an object or a positional array, fills in defaults and refuses bad
 * input with an exact message and position; writing puts out every field in a fixed order, with
 * null for what is absent. The round-trip test ties the two together by reading its own output
 * back. The later tests cover the helpers that build a default source file and that fill a file's
 * counts and status from segments or from a translation file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora_jobs/records/document.h"

namespace velmora::jobs {
namespace {

TEST(DocumentRecord, RichDocumentRoundTripsPrettyAndCompact) {
  // Defaults left out, a style object with keys out of order and a repeated inner key, a style
  // string, a null style, unknown keys (one in another case).
  const std::string text = R"({"schemaVersion":7,"id":"document-job-a-1","filename":"a.md","format":"markdown",
  "targetLang":"zh-CN","Type":"x",
  "files":[{"id":"file-1","filename":"a.md","relativePath":"dir/a.md","format":"markdown","sourceLang":"en",
            "blockIds":["b-1","b-2"]}],
  "blocks":[
    {"id":"b-1","type":"heading","sourceText":"Title","shouldTranslate":true,"order":1,"path":"blocks.1",
     "style":{"marker":"#","a":1,"a":2},"status":"pending"},
    {"id":"b-2","fileId":"file-1","type":"code","sourceText":"x\n","translatedText":"y","shouldTranslate":false,
     "order":2,"style":"s","status":"skipped","file_id":"ignored"},
    ["b-3",null,"metadata","",null,false,3,null,null,"skipped"]
  ]})";
  // The third block is in array form, where position decides the field: id, fileId, type,
  // sourceText, translatedText, shouldTranslate, order, path, style, status. Its 3 is therefore
  // the order and its last null but one the path.
  auto doc = deserialize_document(text);
  ASSERT_TRUE(doc) << doc.error();
  // The version is kept as read, 7, and not replaced by the default of 1.
  EXPECT_EQ(doc->schema_version, 7u);
  EXPECT_FALSE(doc->extraction_status);
  ASSERT_EQ(doc->files.size(), 1u);
  EXPECT_EQ(doc->files[0].translation_status, "untranslated");
  EXPECT_FALSE(doc->blocks[2].style);

  std::string pretty;
  // The output follows the record's field order and not the input's, and the unknown keys are
  // gone. Inside style the keys come out sorted and the last of the repeated ones wins, so marker,
  // a:1, a:2 becomes a:2, marker.
  serialize_document(pretty, *doc, json::Style::Pretty);
  EXPECT_EQ(pretty, R"({
  "schemaVersion": 7,
  "id": "document-job-a-1",
  "filename": "a.md",
  "format": "markdown",
  "sourceLang": null,
  "targetLang": "zh-CN",
  "files": [
    {
      "id": "file-1",
      "filename": "a.md",
      "relativePath": "dir/a.md",
      "format": "markdown",
      "sourceLang": "en",
      "targetLang": null,
      "translationStatus": "untranslated",
      "segmentCount": 0,
      "completedSegments": 0,
      "failedSegments": 0,
      "translatingSegments": 0,
      "blockIds": [
        "b-1",
        "b-2"
      ]
    }
  ],
  "blocks": [
    {
      "id": "b-1",
      "fileId": null,
      "type": "heading",
      "sourceText": "Title",
      "translatedText": null,
      "shouldTranslate": true,
      "order": 1,
      "path": "blocks.1",
      "style": {
        "a": 2,
        "marker": "#"
      },
      "status": "pending"
    },
    {
      "id": "b-2",
      "fileId": "file-1",
      "type": "code",
      "sourceText": "x\n",
      "translatedText": "y",
      "shouldTranslate": false,
      "order": 2,
      "path": null,
      "style": "s",
      "status": "skipped"
    },
    {
      "id": "b-3",
      "fileId": null,
      "type": "metadata",
      "sourceText": "",
      "translatedText": null,
      "shouldTranslate": false,
      "order": 3,
      "path": null,
      "style": null,
      "status": "skipped"
    }
  ],
  "extractionStatus": null
})");

  std::string compact;
  // Same fields and order as the pretty form, differing only in whitespace.
  serialize_document(compact, *doc, json::Style::Compact);
  EXPECT_EQ(
      compact,
      R"({"schemaVersion":7,"id":"document-job-a-1","filename":"a.md","format":"markdown","sourceLang":null,)"
      R"("targetLang":"zh-CN","files":[{"id":"file-1","filename":"a.md","relativePath":"dir/a.md",)"
      R"("format":"markdown","sourceLang":"en","targetLang":null,"translationStatus":"untranslated",)"
      R"("segmentCount":0,"completedSegments":0,"failedSegments":0,"translatingSegments":0,)"
      R"("blockIds":["b-1","b-2"]}],"blocks":[{"id":"b-1","fileId":null,"type":"heading","sourceText":"Title",)"
      R"("translatedText":null,"shouldTranslate":true,"order":1,"path":"blocks.1","style":{"a":2,"marker":"#"},)"
      R"("status":"pending"},{"id":"b-2","fileId":"file-1","type":"code","sourceText":"x\n","translatedText":"y",)"
      R"("shouldTranslate":false,"order":2,"path":null,"style":"s","status":"skipped"},{"id":"b-3","fileId":null,)"
      R"("type":"metadata","sourceText":"","translatedText":null,"shouldTranslate":false,"order":3,"path":null,)"
      R"("style":null,"status":"skipped"}],"extractionStatus":null})");

  // The pretty text spells out nulls and zeros that the first input left out, so equality here
  // shows that an explicit null and a missing key read back as the same value.
  auto again = deserialize_document(pretty);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *doc);
}

TEST(DocumentRecord, PdfDocumentWithoutFilesAndBlocksWritesEmptyArrays) {
  auto doc = deserialize_document(
      R"(["1","document-job-p","p.pdf","pdf","en","zh-CN",[{"id":"file-1","filename":"p.pdf","relativePath":"p.pdf",)"
      R"("format":"pdf","blockIds":[]}],[]])");
  // "1" is a string: the array form checks types like the object form.
  ASSERT_FALSE(doc);
  // Column 4 is the closing quote of "1": the reader stops at the first bad element, before it
  // looks at the rest of the array.
  EXPECT_EQ(doc.error(), "invalid type: string \"1\", expected u32 at line 1 column 4");

  // Built in code and not parsed, with schema_version left alone, which is where the 1 in the
  // expected text comes from.
  VelmoraDocument pdf;
  pdf.id = "document-job-p";
  pdf.filename = "p.pdf";
  pdf.format = "pdf";
  pdf.target_lang = "zh-CN";
  pdf.extraction_status = "done";
  std::string out;
  serialize_document(out, pdf, json::Style::Compact);
  EXPECT_EQ(out, R"({"schemaVersion":1,"id":"document-job-p","filename":"p.pdf","format":"pdf","sourceLang":null,)"
                 R"("targetLang":"zh-CN","files":[],"blocks":[],"extractionStatus":"done"})");
  // The document has no blocks, so the file made from it has an empty blockIds list, and in pretty
  // form that must stay on one line as [].
  pdf.files.push_back(default_source_file(pdf));
  out.clear();
  serialize_document(out, pdf, json::Style::Pretty);
  EXPECT_NE(out.find("\"blockIds\": []"), std::string::npos);
  // The comma belongs to the match: extractionStatus is still written after an empty blocks array.
  EXPECT_NE(out.find("\"blocks\": [],"), std::string::npos);
}

TEST(DocumentRecord, ReaderRefusesWithExactMessages) {
  const std::string file = R"({"id":"file-1","filename":"f","relativePath":"f","format":"txt","blockIds":[]})";
  // Holds just the required keys, with status last, so that the duplicate case can cut off the
  // closing brace and add a second status.
  const std::string block =
      R"({"id":"b","type":"paragraph","sourceText":"t","shouldTranslate":true,"order":1,"status":"pending"})";
  // Wraps the extra keys in a valid header of 78 characters. Expected columns count the characters
  // read so far: ,"files": adds 9 and null adds 4, which gives column 91. A missing field is
  // noticed before the closing brace is consumed, so an empty middle gives column 78.
  auto doc = [&](const std::string& middle) {
    return R"({"schemaVersion":1,"id":"d","filename":"f","format":"txt","targetLang":"zh-CN")" + middle + "}";
  };
  // For arrays that are too short, the number in "invalid length" is the index of the first
  // required field without a value, not the array's length. With 6 elements, files at index 6
  // takes its default and blocks at index 7 is missing, so the message says 7, just as it does for
  // 7 elements. Among missing object keys the first in field order is named, so id comes before
  // blocks.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"files null", doc(R"(,"files":null,"blocks":[])"),
       "invalid type: null, expected a sequence at line 1 column 91"},
      {"no blocks", doc(""), "missing field `blocks` at line 1 column 78"},
      {"no id and no blocks", R"({"schemaVersion":1,"filename":"f","format":"txt","targetLang":"zh-CN"})",
       "missing field `id` at line 1 column 69"},
      {"translationStatus null", doc(R"(,"blocks":[],"files":[{"translationStatus":null}])"),
       "invalid type: null, expected a string at line 1 column 125"},
      {"segmentCount null", doc(R"(,"blocks":[],"files":[{"segmentCount":null}])"),
       "invalid type: null, expected u64 at line 1 column 120"},
      {"file without blockIds",
       doc(R"(,"blocks":[],"files":[{"id":"file-1","filename":"f","relativePath":"f","format":"txt"}])"),
       "missing field `blockIds` at line 1 column 163"},
      {"shouldTranslate as text", doc(R"(,"blocks":[{"shouldTranslate":"true"}])"),
       "invalid type: string \"true\", expected a boolean at line 1 column 114"},
      {"order -1", doc(R"(,"blocks":[{"order":-1}])"),
       "invalid value: integer `-1`, expected u64 at line 1 column 100"},
      {"order 2.0", doc(R"(,"blocks":[{"order":2.0}])"),
       "invalid type: floating point `2.0`, expected u64 at line 1 column 101"},
      {"block type in another case",
       doc(R"(,"blocks":[{"id":"b","Type":"paragraph","sourceText":"t","shouldTranslate":true,"order":1,"status":"p"}])"),
       "missing field `type` at line 1 column 180"},
      {"status twice in a block",
       doc(",\"files\":[" + file + "],\"blocks\":[" + block.substr(0, block.size() - 1) + R"(,"status":"done"}])"),
       "duplicate field `status` at line 1 column 285"},
      {"document of 7", R"([1,"d","f","txt",null,"zh-CN",[]])",
       "invalid length 7, expected struct VelmoraDocument with 9 elements at line 1 column 32"},
      {"document of 6", R"([1,"d","f","txt",null,"zh-CN"])",
       "invalid length 7, expected struct VelmoraDocument with 9 elements at line 1 column 29"},
      {"document of 10", R"([1,"d","f","txt",null,"zh-CN",[],[],null,1])", "trailing characters at line 1 column 42"},
      {"source file of 11", doc(R"(,"blocks":[],"files":[["file-1","f","f","txt",null,null,"untranslated",0,0,0,0]])"),
       "invalid length 11, expected struct VelmoraSourceFile with 12 elements at line 1 column 156"},
      {"block of 9", doc(R"(,"blocks":[["b",null,"paragraph","t",null,true,1,null,null]])"),
       "invalid length 9, expected struct VelmoraBlock with 10 elements at line 1 column 136"},
      {"a string", R"("doc")", "invalid type: string \"doc\", expected struct VelmoraDocument at line 1 column 5"},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(R"(,"blocks":[])"), "expected value at line 1 column 1"},
      {"trailing text", doc(R"(,"blocks":[])") + "\n}", "trailing characters at line 2 column 1"},
  };
  // The whole message is compared, so a change of wording, line or column in the reader shows up
  // here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_document(c.text);
    // The assertion has to come before error() is read; when it fails it leaves the test, and the
    // remaining cases do not run.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
}

// The ninth element, extractionStatus, is optional and last, so the array may end after blocks;
// one element fewer is refused, as the cases above show.
TEST(DocumentRecord, ArrayFormOf8LeavesExtractionStatusNone) {
  auto doc = deserialize_document(R"([1,"d","f","txt",null,"zh-CN",[],[]])");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->extraction_status);
  EXPECT_TRUE(doc->files.empty());
}

TEST(DocumentRecord, SourceFileAndBlockDefaults) {
  auto file = deserialize_source_file(
      std::string_view(R"({"id":"file-2","filename":"f","relativePath":"d/f","format":"txt","blockIds":["x"]})"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->translation_status, "untranslated");
  // The counts are unsigned, so one comparison of their sum with 0 covers all four.
  EXPECT_EQ(file->segment_count + file->completed_segments + file->failed_segments + file->translating_segments, 0u);
  EXPECT_EQ(default_translation_status(), "untranslated");

  // The two rounds give style as null and leave the key out; both must read as no style at all.
  for (const char* style : {R"("style":null,)", ""}) {
    auto block = deserialize_block(std::string_view(std::string(R"({"id":"b","type":"t","sourceText":"",)") + style +
                                                    R"("shouldTranslate":false,"order":0,"status":"s"})"));
    ASSERT_TRUE(block) << block.error();
    EXPECT_FALSE(block->style || block->file_id || block->translated_text || block->path);
  }
  // A style may be any kind of JSON value, not just an object: array, boolean, string and empty
  // object must come back exactly as written.
  for (const char* style : {"[1,\"a\"]", "true", "\"m\"", "{}"}) {
    SCOPED_TRACE(style);
    auto block = deserialize_block(std::string_view(std::string(R"({"id":"b","type":"t","sourceText":"","style":)") +
                                                    style + R"(,"shouldTranslate":false,"order":0,"status":"s"})"));
    ASSERT_TRUE(block) << block.error();
    std::string out;
    serialize_block(out, *block, json::Style::Compact);
    // The comma at the end of the searched text proves that the value stops there, so that for
    // example {} cannot match the start of something longer.
    EXPECT_NE(out.find(std::string("\"style\":") + style + ","), std::string::npos) << out;
  }

  // The index is the field's position in the array form: 8 is the last of 9 document fields, 11
  // the last of 12 source file fields and 9 the last of 10 block fields.
  EXPECT_EQ(document_field_index("extractionStatus"), 8u);
  EXPECT_EQ(source_file_field_index("blockIds"), 11u);
  EXPECT_EQ(block_field_index("status"), 9u);
  // Names match exactly, including case and underscores. This is why the reader treats "Type" and
  // "file_id" as unknown keys.
  EXPECT_FALSE(block_field_index("Type"));
  EXPECT_FALSE(block_field_index("file_id"));
}

// The default source is not blank, so a segment counts unless its status or its file id rules it
// out.
Segment seg(std::optional<std::string> file, std::string status, std::string source = "text") {
  Segment s;
  s.file_id = std::move(file);
  s.status = std::move(status);
  s.source_text = std::move(source);
  return s;
}

TEST(DocumentRecord, SourceFileCountsFromSegments) {
  // The expected numbers are in the order count, completed, failed, translating. In "all finished"
  // five segments shrink to 2: the skipped one, the blank one (a space and an ideographic space)
  // and the one of file-2 drop out, while done and edited both count as completed. In the last
  // case "translated" is a status for files, not for segments, so it adds to the count but not to
  // completed: 2 and 1, hence untranslated.
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    std::uint64_t count, completed, failed, translating;
    std::string status;
  } cases[] = {
      {"none", {}, 0, 0, 0, 0, "untranslated"},
      // A segment without a file id is file-1's; skipped and blank segments are left out.
      {"all finished",
       {seg(std::nullopt, "done"), seg("file-1", "edited"), seg("file-1", "skipped"),
        seg("file-1", "pending", " \u3000"), seg("file-2", "failed")},
       2,
       2,
       0,
       0,
       "translated"},
      {"failed beats pending", {seg("file-1", "failed"), seg("file-1", "pending")}, 2, 0, 1, 0, "failed"},
      {"translating beats failed", {seg("file-1", "failed"), seg("file-1", "translating")}, 2, 0, 1, 1, "translating"},
      {"unknown words count as neither",
       {seg("file-1", "done"), seg("file-1", "translated")},
       2,
       1,
       0,
       0,
       "untranslated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraSourceFile file;
    file.id = "file-1";
    // Old values are set on purpose: even with an empty segment list, the 99 must become 0 and the
    // status untranslated, so the function has to overwrite and not add.
    file.translation_status = "stale";
    file.segment_count = 99;
    count_source_file_from_segments(file, c.segments);
    EXPECT_EQ(file.segment_count, c.count);
    EXPECT_EQ(file.completed_segments, c.completed);
    EXPECT_EQ(file.failed_segments, c.failed);
    EXPECT_EQ(file.translating_segments, c.translating);
    EXPECT_EQ(file.translation_status, c.status);
  }
}

TEST(DocumentRecord, SourceFileTakesItsTranslationFilesCounts) {
  // The three numbers are the segment count, the completed and the failed ones. Of 5 segments 3
  // are completed and 1 has failed, which leaves 1, expected as translating while the status says
  // so.
  VelmoraTranslationFile tr{"tr-file-1-zh-cn", "file-1", "zh-CN", "translating", 5, 3, 1, "1", std::nullopt};
  VelmoraSourceFile file;
  count_source_file_from_translation_file(file, tr);
  EXPECT_EQ(file.translation_status, "translating");
  EXPECT_EQ(file.segment_count, 5u);
  EXPECT_EQ(file.completed_segments, 3u);
  EXPECT_EQ(file.failed_segments, 1u);
  EXPECT_EQ(file.translating_segments, 1u);
  tr.status = "translated";
  // The same numbers with a finished status must give 0 translating, and since file is reused, the
  // 1 from the first call has to be overwritten.
  count_source_file_from_translation_file(file, tr);
  EXPECT_EQ(file.translating_segments, 0u);
}

TEST(DocumentRecord, DefaultSourceFileIsBuiltFromTheDocument) {
  VelmoraDocument doc;
  doc.filename = "notes.txt";
  doc.format = "txt";
  doc.source_lang = "en";
  doc.target_lang = "ja";
  // Only the ids are set, because the block ids are the one thing expected from the blocks; they
  // must keep the blocks' order.
  doc.blocks.resize(2);
  doc.blocks[0].id = "d-block-1";
  doc.blocks[1].id = "d-block-2";
  VelmoraSourceFile f = default_source_file(doc);
  EXPECT_EQ(f.id, "file-1");
  EXPECT_EQ(f.filename, "notes.txt");
  // The document has no path of its own, so the relative path is expected to equal the filename.
  EXPECT_EQ(f.relative_path, "notes.txt");
  EXPECT_EQ(f.format, "txt");
  EXPECT_EQ(f.source_lang, std::optional<std::string>("en"));
  EXPECT_EQ(f.target_lang, std::optional<std::string>("ja"));
  EXPECT_EQ(f.translation_status, "untranslated");
  EXPECT_EQ(f.block_ids, (std::vector<std::string>{"d-block-1", "d-block-2"}));
  // The counts start at zero although there are two blocks, because this helper does not look at
  // segments.
  EXPECT_EQ(f.segment_count + f.completed_segments + f.failed_segments + f.translating_segments, 0u);
}

}  // namespace
}  // namespace velmora::jobs
