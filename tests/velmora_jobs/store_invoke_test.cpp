// The job store's commands end to end, through tools/velmora-invoke: the real dispatcher, the
// rows' argument reading and the headless shell, over a temporary data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "shared/build_programs.h"
#include "store_test_support.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

// The fixture writes its jobs in this process, while the commands under test run in a child
// process started by invoke(). The two share nothing but the files on disk, so a test prepares or
// damages files, sends requests, then checks the answers and what was left in the jobs folder.
class InvokeTest : public StoreTest {
 protected:
  // The stamps matter: job-b's is one millisecond later than job-a's, so a listing gives job-b
  // first until a command makes job-a newer. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    StoreTest::SetUp();
    invoke_ = velmora::test::invoke_program();
    ASSERT_TRUE(fs::exists(invoke_)) << invoke_;
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-a", 2, "1700000000001"), "a", machine_store()).has_value());
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-b", 2, "1700000000002"), "b", machine_store()).has_value());
  }

  // One velmora-invoke run over `requests` (one JSON request each); its answer lines, parsed.
  std::vector<json::Value> invoke(const std::vector<std::string>& requests) {
    std::string input;
    // The program takes one request per line, so a request must not hold a raw line feed.
    for (const std::string& r : requests) input += r + "\n";
    write_file(root_ / "in.jsonl", input);
    // Single quotes keep the shell from splitting the paths at spaces. Error output goes to its
    // own file, so that out.jsonl holds answer lines only.
    std::string command = "'" + invoke_.string() + "' < '" + (root_ / "in.jsonl").string() + "' > '" +
                          (root_ / "out.jsonl").string() + "' 2> '" + (root_ / "err.txt").string() + "'";
    // Exit status 0 is expected even for runs whose requests are refused: a refusal is an "err"
    // answer, not a failed run.
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(root_ / "err.txt");
    std::vector<json::Value> answers;
    std::string out = read_file(root_ / "out.jsonl");
    // Works with or without a final line feed. For "{}\n{}" the first pass takes 0 to 2 and moves
    // to 3; the second finds no line feed, substr clamps to the end, and start becomes 5, the
    // size, which ends the loop.
    for (std::size_t start = 0; start < out.size();) {
      std::size_t end = out.find('\n', start);
      auto v = json::parse(std::string_view(out).substr(start, end - start));
      EXPECT_TRUE(v.has_value()) << out;
      if (v) answers.push_back(std::move(*v));
      start = end == std::string::npos ? out.size() : end + 1;
    }
    // A line that did not parse was left out above, so it shows up here as a missing answer too.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(answers.size(), requests.size()) << out;
    // Padding with default values keeps answers[i] in range for each request, so a short run is
    // reported as failed expectations and not as a read past the end.
    answers.resize(requests.size());
    return answers;
  }

  // The result points into `answer`, so the vector from invoke() must outlive it.
  static const json::Value& ok(const json::Value& answer) {
    // Static, because a reference to it is returned when "ok" is absent.
    static const json::Value none;
    const json::Value* v = answer.find("ok");
    EXPECT_NE(v, nullptr) << json::to_string(answer);
    return v != nullptr ? *v : none;
  }
  static std::string err(const json::Value& answer) {
    const json::Value* v = answer.find("err");
    EXPECT_NE(v, nullptr) << json::to_string(answer);
    // A value that is no string also gives "", which the callers' comparisons with real messages
    // then reject.
    return v != nullptr && v->is_string() ? v->as_string() : "";
  }
  // Keeps the order of the summaries, so callers can check how a listing is sorted. Anything but
  // an array gives an empty list.
  static std::vector<std::string> ids(const json::Value& summaries) {
    std::vector<std::string> out;
    if (!summaries.is_array()) return out;
    for (const json::Value& s : summaries.as_array()) out.push_back(s.find("id")->as_string());
    return out;
  }

  fs::path invoke_;
};

// One run handles all seven requests in order, and the answers depend on it: the first listing is
// taken before the rename moves job-a to the front.
TEST_F(InvokeTest, ListLoadRenameAndSaveThroughTheCommandSurface) {
  std::string segments = "[";
  // Built with the same id and segment count as the job SetUp stored, so that the segments sent
  // back match the stored ones.
  VelmoraJobBundle job = make_text_job("job-a", 2);
  for (std::size_t i = 0; i < job.segments.size(); ++i) {
    Segment s = job.segments[i];
    s.status = "done";
    s.translated_text = "译文" + std::to_string(i);
    std::string text;
    serialize_segment(text, s, json::Style::Compact);
    segments += (i ? "," : "") + text;
  }
  segments += "]";
  // One character over the limit of 80.
  std::string eighty_one(81, 'n');
  auto answers = invoke({
      R"({"cmd":"list_velmora_jobs"})",
      R"({"cmd":"load_velmora_job","args":{"jobId":"job-a"}})",
      R"({"cmd":"load_velmora_job","args":{"jobId":"job-zz"}})",
      R"({"cmd":"rename_velmora_job","args":{"jobId":"job-a","name":"  新名字  "}})",
      R"({"cmd":"rename_velmora_job","args":{"jobId":"job-a","name":")" + eighty_one + R"("}})",
      R"({"cmd":"save_velmora_segments","args":{"jobId":"job-a","segments":)" + segments + "}}",
      R"({"cmd":"save_velmora_segments","args":{"jobId":"job-a","segments":[{"id":"x"}]}})",
  });
  EXPECT_EQ(ids(ok(answers[0])), (std::vector<std::string>{"job-b", "job-a"}));
  const json::Value& bundle = ok(answers[1]);
  ASSERT_TRUE(bundle.is_object());
  EXPECT_EQ(bundle.find("job")->find("id")->as_string(), "job-a");
  EXPECT_EQ(bundle.find("segments")->as_array().size(), 2u);
  EXPECT_EQ(err(answers[2]), "项目不存在。");
  const json::Value& renamed = ok(answers[3]);
  EXPECT_EQ(ids(renamed), (std::vector<std::string>{"job-a", "job-b"}));  // renamed: newest
  // The name was sent with two spaces on either side; they are trimmed before it is stored.
  EXPECT_EQ(renamed.as_array()[0].find("filename")->as_string(), "新名字");
  EXPECT_EQ(err(answers[4]), "项目名不能超过 80 个字符。");
  const json::Value& saved = ok(answers[5]);
  ASSERT_TRUE(saved.is_object());
  // Both segments were sent as done, which completes the job. The save also carries the text into
  // the document: block 0 shows the text of segment 0.
  EXPECT_EQ(saved.find("job")->find("status")->as_string(), "completed");
  EXPECT_EQ(saved.find("document")->find("blocks")->as_array()[0].find("translatedText")->as_string(), "译文0");
  EXPECT_NE(err(answers[6]).find("missing field `blockId`"), std::string::npos) << err(answers[6]);
  // The refused list had one entry; two on disk show that it did not replace the saved ones.
  EXPECT_EQ(read_segments_json(job_dir("job-a") / "segments.json", machine_store().tables).value().size(), 2u);
}

// The later requests name the file by the literal id tr-file-1-de, so they rely on the first one
// trimming " de " and deriving that id from the source file and the language.
TEST_F(InvokeTest, TranslationFilesAndRevisionsThroughTheCommandSurface) {
  auto answers = invoke({
      R"({"cmd":"ensure_velmora_translation_file","args":{"jobId":"job-a","sourceFileId":"file-1","targetLang":" de "}})",
      R"({"cmd":"save_velmora_translation_segments","args":{"jobId":"job-a","translationFileId":"tr-file-1-de","segments":[{"sourceSegmentId":"s","translatedText":"Hallo","targetLang":"de","status":"done"}]}})",
      R"({"cmd":"load_velmora_translation_file","args":{"jobId":"job-a","translationFileId":"tr-file-1-de"}})",
      R"({"cmd":"ensure_velmora_translation_file","args":{"jobId":"job-a","sourceFileId":"file-1","targetLang":"DE"}})",
      R"({"cmd":"create_velmora_translation_revision","args":{"jobId":"job-a","fileId":"file-1","reason":"file-retranslation","scopeBlockIds":null}})",
      R"({"cmd":"create_velmora_translation_revision","args":{"jobId":"job-a","fileId":"file-1","reason":"File-Retranslation"}})",
  });
  const json::Value& ensured = ok(answers[0]);
  ASSERT_TRUE(ensured.is_object());
  EXPECT_EQ(ensured.find("translationFile")->find("targetLang")->as_string(), "de");
  // One entry for each of job-a's two segments.
  EXPECT_EQ(ensured.find("segments")->as_array().size(), 2u);
  EXPECT_EQ(ok(answers[1]).find("translationFile")->find("status")->as_string(), "translated");
  const json::Value& loaded = ok(answers[2]);
  ASSERT_TRUE(loaded.is_object());
  EXPECT_EQ(loaded.find("segments")->as_array()[0].find("translatedText")->as_string(), "Hallo");
  EXPECT_NE(err(answers[3]).find("tr-file-1-de"), std::string::npos);  // "DE" slugs to the same id
  const json::Value& revised = ok(answers[4]);
  ASSERT_TRUE(revised.is_object());
  // "Hallo" went into the translation file, not into the job's own segments, which are what a
  // revision is taken from here.
  EXPECT_TRUE(revised.find("translationRevisions")->as_array().empty());  // nothing translated in the segments
  // Reasons are matched by case: the lower-case spelling passed in the request before.
  EXPECT_EQ(err(answers[5]), "历史版本原因不支持。");
}

// A plain file where the trash folder belongs makes creating that folder fail, so the deletion can
// only take the job off the list and leave its folder for later.
TEST_F(InvokeTest, DeletionWithABlockedTrashIsFinishedByTheNextListing) {
  write_file(jobs_dir() / ".trash", "a file in the way");
  auto first = invoke({
      R"({"cmd":"delete_velmora_job","args":{"jobId":"job-b"}})",
      R"({"cmd":"delete_velmora_job","args":{"jobId":"../x"}})",
  });
  const json::Value& deleted = ok(first[0]);
  ASSERT_TRUE(deleted.is_object());
  EXPECT_EQ(deleted.find("cleanupStatus")->as_string(), "pending-cleanup");
  // Only the fixed beginning is compared; the cause after the last colon is left open.
  EXPECT_TRUE(deleted.find("warning")->as_string().starts_with(
      "文档已从列表移除，磁盘缓存稍后重试清理: 无法创建项目回收目录: "));
  EXPECT_EQ(ids(*deleted.find("jobs")), std::vector<std::string>{"job-a"});
  EXPECT_EQ(err(first[1]), "项目 id 不安全。");
  // The tasks file is what carries the unfinished deletion over to the next process.
  EXPECT_TRUE(fs::exists(jobs_dir() / "delete_cleanup_tasks.json"));
  EXPECT_TRUE(fs::exists(job_dir("job-b")));

  // The next listing removes the folder in place, without the trash, and drops the task.
  auto listed = invoke({R"({"cmd":"list_velmora_jobs"})"});
  EXPECT_EQ(ids(ok(listed[0])), std::vector<std::string>{"job-a"});
  EXPECT_FALSE(fs::exists(job_dir("job-b")));
  EXPECT_FALSE(fs::exists(jobs_dir() / "delete_cleanup_tasks.json"));
  // Still the plain file, so the obstacle was in place while the folder was removed.
  EXPECT_TRUE(fs::is_regular_file(jobs_dir() / ".trash"));

  auto gone = invoke({R"({"cmd":"delete_velmora_job","args":{"jobId":"job-b"}})"});
  // Deleting a job that is already gone is an ok answer with its own status, not an error.
  EXPECT_EQ(ok(gone[0]).find("cleanupStatus")->as_string(), "not-found");
}

TEST_F(InvokeTest, ALostOrUnreadableIndexIsRebuiltFromTheJobFolders) {
  write_file(root_ / "in" / "note.txt", "A note.\n");
  // The index is gone, emptied or cut off; every job folder is intact.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"deleted", std::nullopt}, {"emptied", ""}, {"cut off", "{\n  \"schemaVersion\": 1,\n  \"jobs\": [\n    {"}};
  // No value means the file is removed, while "" means it exists with no bytes; the check of kept
  // files below tells the two apart.
  for (const auto& [name, damaged] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from an empty jobs folder, which also drops the jobs from SetUp and any
    // file set aside by the case before.
    fs::remove_all(jobs_dir());
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-a", 2, "1700000000001"), "a", machine_store()).has_value());
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-b", 3, "1700000000002"), "b", machine_store()).has_value());
    // A folder being imported when the program was killed is no job of the list.
    fs::create_directories(job_dir("job-c"));
    write_file(job_dir("job-c") / ".importing", "");
    if (damaged) write_file(jobs_dir() / "index.json", *damaged);
    else fs::remove(jobs_dir() / "index.json");

    auto answers = invoke({
        R"({"cmd":"list_velmora_jobs"})",
        R"({"cmd":"import_velmora_document_from_path","args":{"path":")" + (root_ / "in" / "note.txt").string() +
            R"("}})",
        R"({"cmd":"list_velmora_jobs"})",
    });
    std::vector<std::string> listed = ids(ok(answers[0]));
    // Sorted because this check is about which jobs come back, not their order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"job-a", "job-b"}));
    for (const json::Value& summary : ok(answers[0]).as_array()) {
      const std::string id = summary.find("id")->as_string();
      // The jobs differ in size, 2 and 3 segments, so a summary filled from the wrong folder would
      // show.
      EXPECT_EQ(summary.find("segmentCount")->as_number().u, id == "job-a" ? 2u : 3u);
      EXPECT_EQ(summary.find("filename")->as_string(), "notes.txt");
    }
    const std::string imported = ok(answers[1]).find("job")->find("id")->as_string();
    // The two rebuilt jobs and the import; job-c stays out after the index has been written to
    // again.
    EXPECT_EQ(ids(ok(answers[2])).size(), 3u);
    EXPECT_EQ(ids(ok(answers[2])).front(), imported);
    // The unreadable file is kept aside, byte for byte.
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(jobs_dir())) {
      if (e.path().filename().string().starts_with("index.json.corrupt-")) aside.push_back(read_file(e.path()));
    }
    // Comparing whole lists also checks the number of copies: one for a damaged index, though
    // three commands ran, and none for a deleted one.
    EXPECT_EQ(aside, damaged ? std::vector<std::string>{*damaged} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velmora::jobs
