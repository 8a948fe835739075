/*
 * Checks the job index from three sides: its JSON reader and writers, the ordering rule of its
 * summaries, and the counts and status derived for a job. Index texts are built from one summary
 * template, read into records, written back and compared character by character, while refused
 * texts are compared by full message including the column. The derived counts come either from a
 * job's segments or from its source files, and the two routes differ for a job with nothing in it.
 * Because columns are exact, lengthening a template string shifts the expected positions of the
 * error cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora_jobs/records/job_index.h"

namespace velmora::jobs {
namespace {

// A summary object with every required key; `more` goes before the closing brace.
std::string summary_text(const std::string& id = "job-a-1", const std::string& more = "") {
  // Keys with a default or a null form, such as `sourceKind`, `fileCount` and `lastError`, are
  // left out so that the round-trip test can see them filled in. A non-empty `more` has to bring
  // its own leading comma.
  return R"({"schemaVersion":1,"id":")" + id +
         R"(","filename":"a.txt","format":"txt","sourceFilename":"a.txt","status":"ready",)"
         R"("createdAt":"1","updatedAt":"2","targetLang":"zh-CN","segmentCount":0,"completedSegments":0,)"
         R"("failedSegments":0)" +
         more + "}";
}

TEST(JobIndexRecord, EmptyIndexWritesItsExactText) {
  auto index = deserialize_job_index(R"({"schemaVersion":1,"jobs":[]})");
  ASSERT_TRUE(index) << index.error();
  EXPECT_TRUE(index->jobs.empty());
  std::string out;
  serialize_job_index(out, *index);
  EXPECT_EQ(out, "{\n  \"schemaVersion\": 1,\n  \"jobs\": []\n}");
}

// The index writer cuts its text into pieces by hand; whatever the piece size it gives the
// record table's own text.
TEST(JobIndexRecord, ThePiecesMakeTheRecordTablesText) {
  // No jobs, one job and several jobs exercise the empty list, a lone element and the separators
  // between elements.
  for (std::size_t jobs : {0, 1, 3}) {
    VelmoraJobIndex index;
    for (std::size_t i = 0; i < jobs; ++i) {
      auto summary = deserialize_job_summary(summary_text("job-" + std::to_string(i), ""));
      ASSERT_TRUE(summary) << summary.error();
      VelmoraSourceFile file;
      // A source file with two block ids puts lists inside lists, so the hand-cut text also has to
      // get the deeper indentation right.
      file.id = "file-1";
      file.block_ids = {"b-1", "b-2"};
      summary->source_files.push_back(std::move(file));
      index.jobs.push_back(std::move(*summary));
    }
    const std::string expected = json::write_text(index, json::Style::Pretty);
    // The sizes run from a cut at the first opportunity, through cuts at some jobs, to one
    // mebibyte, which is more than these small indexes need.
    for (std::size_t piece_bytes : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
      std::string joined;
      std::size_t pieces = 0;
      serialize_job_index_pieces(
          index,
          [&](std::string_view p) {
            joined.append(p);
            ++pieces;
          },
          piece_bytes);
      EXPECT_EQ(joined, expected) << jobs << " jobs, pieces of " << piece_bytes;
      // With a one-byte limit there is one piece per job plus a closing one: three jobs give 4
      // calls, and an empty index still gives 1.
      if (piece_bytes == 1) { EXPECT_EQ(pieces, jobs + 1); }
    }
  }
}

TEST(JobIndexRecord, RichIndexRoundTripsPretty) {
  // The input departs from the written form on purpose: `jobs` comes before `schemaVersion`, the
  // first job has an unknown nested key, and the source file is given as a 12-element array. The
  // output below has declared key order, no `extra`, and the source file as an object.
  const std::string text =
      R"({"jobs":[)" + summary_text("job-old-1", R"(,"extra":{"deep":[{}]})") + "," +
      R"({"schemaVersion":1,"id":"job-b-2","filename":"b","format":"markdown",)"
      R"("sourcePath":"/home/u/b","sourceFilename":"b","sourceKind":"directory","fileCount":1,)"
      R"("sourceFiles":[["file-1","x.md","x.md","markdown",null,"ja","translated",1,1,0,0,["k"]]],)"
      R"("status":"completed","createdAt":"3","updatedAt":"4","exportedAt":"5","lastError":"e",)"
      R"("targetLang":"ja","segmentCount":1,"completedSegments":1,"failedSegments":0}],)"
      R"("schemaVersion":7})";
  auto index = deserialize_job_index(text);
  ASSERT_TRUE(index) << index.error();
  // The reader keeps a schema version other than 1 and the writer puts the same number back.
  EXPECT_EQ(index->schema_version, 7u);
  ASSERT_EQ(index->jobs.size(), 2u);
  const VelmoraJobSummary& old = index->jobs[0];
  // These three values were absent from the text, so they show the defaults given to an older
  // summary: a single file with no source file list.
  EXPECT_EQ(old.source_kind, "file");
  EXPECT_EQ(old.file_count, 1u);
  EXPECT_TRUE(old.source_files.empty());
  EXPECT_FALSE(old.source_path);

  std::string out;
  serialize_job_index(out, *index);
  EXPECT_EQ(out, R"({
  "schemaVersion": 7,
  "jobs": [
    {
      "schemaVersion": 1,
      "id": "job-old-1",
      "filename": "a.txt",
      "format": "txt",
      "sourcePath": null,
      "sourceFilename": "a.txt",
      "sourceKind": "file",
      "fileCount": 1,
      "sourceFiles": [],
      "status": "ready",
      "createdAt": "1",
      "updatedAt": "2",
      "exportedAt": null,
      "lastError": null,
      "targetLang": "zh-CN",
      "segmentCount": 0,
      "completedSegments": 0,
      "failedSegments": 0
    },
    {
      "schemaVersion": 1,
      "id": "job-b-2",
      "filename": "b",
      "format": "markdown",
      "sourcePath": "/home/u/b",
      "sourceFilename": "b",
      "sourceKind": "directory",
      "fileCount": 1,
      "sourceFiles": [
        {
          "id": "file-1",
          "filename": "x.md",
          "relativePath": "x.md",
          "format": "markdown",
          "sourceLang": null,
          "targetLang": "ja",
          "translationStatus": "translated",
          "segmentCount": 1,
          "completedSegments": 1,
          "failedSegments": 0,
          "translatingSegments": 0,
          "blockIds": [
            "k"
          ]
        }
      ],
      "status": "completed",
      "createdAt": "3",
      "updatedAt": "4",
      "exportedAt": "5",
      "lastError": "e",
      "targetLang": "ja",
      "segmentCount": 1,
      "completedSegments": 1,
      "failedSegments": 0
    }
  ]
})");

  std::string compact;
  // The list writer takes a span, so part of an index can be written without copying it; here only
  // the first job goes out, in compact form.
  serialize_job_summaries(compact, std::span(index->jobs).first(1));
  EXPECT_EQ(compact, R"([{"schemaVersion":1,"id":"job-old-1","filename":"a.txt","format":"txt","sourcePath":null,)"
                     R"("sourceFilename":"a.txt","sourceKind":"file","fileCount":1,"sourceFiles":[],"status":"ready",)"
                     R"("createdAt":"1","updatedAt":"2","exportedAt":null,"lastError":null,"targetLang":"zh-CN",)"
                     R"("segmentCount":0,"completedSegments":0,"failedSegments":0}])");
  // Reading the written text back has to give an equal record, which shows that normalising the
  // input loses nothing the record holds.
  auto again = deserialize_job_index(out);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *index);
}

// The one-letter id keeps the value at a fixed column. The key text searched for must stay
// identical to the template, since `replace` throws when `find` returns npos.
std::string with_count(const std::string& value) {
  std::string text = summary_text("j");
  const std::string key = R"("segmentCount":0)";
  return text.replace(text.find(key), key.size(), R"("segmentCount":)" + value);
}

// A wrong number is reported at its last character. The count value starts at column 200, so `-1`
// ends at 201 and `1.0` at 202. A missing field is reported at the character before the closing
// brace: `{"jobs":[]}` is 11 characters long and gives column 10.
TEST(JobIndexRecord, ReaderRefusesWithExactMessages) {
  // This wrapper puts 27 characters before the summary, which is why a bare `3` in its place is
  // reported at column 28.
  auto index_of = [](const std::string& summary) { return R"({"schemaVersion":1,"jobs":[)" + summary + "]}"; };
  // Seventeen of the 18 array elements, lacking only `failedSegments`; the cases append one or two
  // more to reach 18 and 19.
  const std::string a17 = R"(1,"job-a-1","a","txt",null,"a","file",1,[],"ready","1","2",null,null,"zh-CN",0,0)";
  // For short arrays the reported length counts elements that were filled by default. With 6 or 8
  // elements the gaps up to the ninth have defaults, so both stop at `status` and report 9.
  // `fileCount` may be absent but not null, and 4294967296 is one more than 32 bits can hold.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no schemaVersion", R"({"jobs":[]})", "missing field `schemaVersion` at line 1 column 10"},
      {"no jobs", R"({"schemaVersion":1})", "missing field `jobs` at line 1 column 18"},
      {"jobs null", R"({"schemaVersion":1,"jobs":null})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {"version beyond 32 bits", R"({"schemaVersion":4294967296,"jobs":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"fileCount null", index_of(summary_text("j", R"(,"fileCount":null)")),
       "invalid type: null, expected u64 at line 1 column 258"},
      {"segmentCount -1", index_of(with_count("-1")), "invalid value: integer `-1`, expected u64 at line 1 column 201"},
      {"segmentCount minus zero", index_of(with_count("-0")),
       "invalid value: integer `-0`, expected u64 at line 1 column 201"},
      {"segmentCount 1.0", index_of(with_count("1.0")),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 202"},
      {"segmentCount as text", index_of(with_count(R"("1")")),
       "invalid type: string \"1\", expected u64 at line 1 column 202"},
      {"id twice", index_of(summary_text("j", R"(,"id":"k")")), "duplicate field `id` at line 1 column 247"},
      {"array of 17", index_of("[" + a17 + "]"),
       "invalid length 17, expected struct VelmoraJobSummary with 18 elements at line 1 column 108"},
      {"array of 6", index_of(R"([1,"job-a-1","a","txt",null,"a"])"),
       "invalid length 9, expected struct VelmoraJobSummary with 18 elements at line 1 column 58"},
      {"array of 8", index_of(R"([1,"job-a-1","a","txt",null,"a","file",1])"),
       "invalid length 9, expected struct VelmoraJobSummary with 18 elements at line 1 column 67"},
      {"array of 19", index_of("[" + a17 + ",0,0]"), "trailing characters at line 1 column 112"},
      {"a string", R"("index")", "invalid type: string \"index\", expected struct VelmoraJobIndex at line 1 column 7"},
      {"summary a number", index_of("3"),
       "invalid type: integer `3`, expected struct VelmoraJobSummary at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_job_index(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  // The counterpart to the refused lengths: the same elements with one more zero make exactly 18
  // and are accepted.
  auto full = deserialize_job_index(index_of("[" + a17 + ",0]"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->jobs[0].id, "job-a-1");
}

// Sets just the two fields the upsert rule looks at, the id for replacement and the update time
// for order.
VelmoraJobSummary summary(std::string id, std::string updated_at) {
  VelmoraJobSummary s;
  s.id = std::move(id);
  s.updated_at = std::move(updated_at);
  return s;
}

// Keeps list order and duplicates, so the comparisons check position as well as membership.
std::vector<std::string> ids(const VelmoraJobIndex& index) {
  std::vector<std::string> out;
  for (const auto& s : index.jobs) out.push_back(s.id);
  return out;
}

TEST(JobIndexRecord, UpsertKeepsOneSummaryPerJobNewestFirst) {
  VelmoraJobIndex index;
  upsert_job_summary(index, summary("a", "1700000000000"));
  upsert_job_summary(index, summary("b", "1700000000001"));
  EXPECT_EQ(ids(index), (std::vector<std::string>{"b", "a"}));
  upsert_job_summary(index, summary("c", "1700000000001"));
  // Equal times: the new one comes after those already listed.
  EXPECT_EQ(ids(index), (std::vector<std::string>{"b", "c", "a"}));
  // The old `b` is taken out before the new one is placed. It therefore lands after `c`, which has
  // the same time, instead of keeping its former place.
  upsert_job_summary(index, summary("b", "1700000000001"));
  EXPECT_EQ(ids(index), (std::vector<std::string>{"c", "b", "a"}));
  // Byte order: a prefix sorts below the longer text.
  upsert_job_summary(index, summary("short", "170000000000"));
  EXPECT_EQ(ids(index).back(), "short");
  // Plants a second `a` by hand. The next upsert has to remove both old entries, not just the
  // first match, and then put the new one in front by its later time.
  index.jobs.push_back(summary("a", "0"));
  upsert_job_summary(index, summary("a", "1800000000000"));
  EXPECT_EQ(ids(index), (std::vector<std::string>{"a", "c", "b", "short"}));
}

Segment seg(std::string status) {
  Segment s;
  s.status = std::move(status);
  s.source_text = "";  // the job counts every segment, blank or not
  return s;
}

// Status is decided by precedence: translating beats failed, failed beats the rest, and otherwise
// the job is completed when finished equals total. With no segments 0 equals 0, which gives
// "completed". An unknown word adds to the total but not to the finished count, so the job stays
// "ready".
TEST(JobIndexRecord, SummaryCountsFromSegments) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;
    SummaryCounts counts;
  } cases[] = {
      {"no segments", {}, {0, 0, 0, "completed"}},
      {"skipped counts as finished", {"skipped", "done", "edited"}, {3, 3, 0, "completed"}},
      {"one pending", {"done", "pending"}, {2, 1, 0, "ready"}},
      {"failed", {"failed", "done"}, {2, 1, 1, "failed"}},
      {"translating beats failed", {"failed", "translating"}, {2, 0, 1, "translating"}},
      {"unknown word", {"translated"}, {1, 0, 0, "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Segment> segments;
    for (const auto& s : c.statuses) segments.push_back(seg(s));
    EXPECT_EQ(summary_counts_from_segments(segments), c.counts);
  }
}

// Counts are summed over the files before the status is chosen. In the last case 2+1 segments, 1+0
// done and 1+0 failed give 3, 1, 1, and the single translating segment outranks the failure.
// Unlike the count from segments, a total of zero gives "ready" here.
TEST(JobIndexRecord, SummaryCountsFromSourceFiles) {
  auto file = [](std::uint64_t count, std::uint64_t done, std::uint64_t failed, std::uint64_t translating) {
    VelmoraSourceFile f;
    f.segment_count = count;
    f.completed_segments = done;
    f.failed_segments = failed;
    f.translating_segments = translating;
    return f;
  };
  struct Case {
    std::string name;
    std::vector<VelmoraSourceFile> files;
    SummaryCounts counts;
  } cases[] = {
      {"all done", {file(2, 2, 0, 0), file(3, 3, 0, 0)}, {5, 5, 0, "completed"}},
      {"no segments", {file(0, 0, 0, 0)}, {0, 0, 0, "ready"}},
      {"part done", {file(2, 2, 0, 0), file(3, 1, 0, 0)}, {5, 3, 0, "ready"}},
      {"a failure", {file(2, 1, 1, 0)}, {2, 1, 1, "failed"}},
      {"translating mark", {file(2, 1, 1, 0), file(1, 0, 0, 1)}, {3, 1, 1, "translating"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary_counts_from_source_files(c.files), c.counts);
  }
  // Only the finished word differs between the two vocabularies in these checks; the other two
  // pass through unchanged.
  EXPECT_EQ(summary_status_from_translation_status("translated"), "completed");
  EXPECT_EQ(summary_status_from_translation_status("untranslated"), "untranslated");
  EXPECT_EQ(summary_status_from_translation_status("translating"), "translating");

  VelmoraJobSummary s;
  // Fixes the order of the counts as total, completed, failed, status. Distinct numbers make a
  // swapped assignment visible.
  apply_summary_counts(s, {4, 3, 1, "failed"});
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.segment_count, 4u);
  EXPECT_EQ(s.completed_segments, 3u);
  EXPECT_EQ(s.failed_segments, 1u);
}

}  // namespace
}  // namespace velmora::jobs
