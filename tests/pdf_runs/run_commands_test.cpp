// The PDF run commands through tools/velmora-invoke: every answer that needs no engine pack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "velmora_jobs/import_invoke_support.h"
#include "pdf_pages/pdf_test_support.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::at;
using jobs::testing_support::invoke;
using jobs::testing_support::request;
using jobs::testing_support::str;

// Each test starts with a fresh home under root_ holding two imported jobs, a three-page PDF and a
// plain text file, so both sides of the PDF-only checks can be reached. State passes from one
// invoke call to the next through the files under root_, which lets a test change a job's folder
// between calls.
class RunCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmora-runcmd-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Three pages make 4 the first page number out of range, which the refusal tests rely on.
    pdf_pages::testing_support::write_pdf(root_ / "manual.pdf", 3);
    std::ofstream(root_ / "notes.txt") << "Some notes.\n";
    // Requests joined into one string are answered in order, so answer 0 belongs to the PDF and
    // answer 1 to the notes.
    auto imported = invoke(root_, request("import_velmora_document_from_path", path_args(root_ / "manual.pdf")) +
                                      request("import_velmora_document_from_path", path_args(root_ / "notes.txt")));
    // The size is asserted before the answers are indexed, and a fatal failure here in SetUp keeps
    // the test body from running with empty job ids.
    ASSERT_EQ(imported.size(), 2u);
    ASSERT_TRUE(imported[0].ok) << imported[0].err;
    ASSERT_TRUE(imported[1].ok) << imported[1].err;
    pdf_job_ = str(at(*imported[0].ok, {"job", "id"}));
    text_job_ = str(at(*imported[1].ok, {"job", "id"}));
  }
  void TearDown() override { fs::remove_all(root_); }

  static json::Object path_args(const fs::path& p) { return jobs::testing_support::path_args(p); }
  static json::Object translate_args(const std::string& job, std::string selection, std::string base_url) {
    json::Object a;
    a.emplace("jobId", json::Value(job));
    a.emplace("pageSelection", json::Value(std::move(selection)));
    a.emplace("targetLang", json::Value("zh-CN"));
    a.emplace("rwkvBaseUrl", json::Value(std::move(base_url)));
    return a;
  }
  fs::path job_dir(const std::string& job) const { return root_ / "data" / "com.velmora.desktop" / "jobs" / job; }

  fs::path root_;
  std::string pdf_job_;
  std::string text_job_;
};

TEST_F(RunCommandsTest, TranslateRefusesBeforeAnythingIsJournaled) {
  struct Case {
    std::string job, selection, base_url, error;
  } cases[] = {
      {text_job_, "1", "http://127.0.0.1:1", "当前文档不是 PDF，无法按页翻译。"},
      {pdf_job_, "4", "http://127.0.0.1:1", "第 4 页超出范围，当前 PDF 共 3 页。"},
      {pdf_job_, "1-3", "   ", "PDF 翻译需要配置 API 地址。请先启动本地运行时或配置远程 API。"},
      {"job-missing-1", "1", "http://x", "项目不存在。"},
  };
  std::string requests;
  for (const Case& c : cases)
    requests += request("translate_velmora_pdf_pages", translate_args(c.job, c.selection, c.base_url));
  auto answers = invoke(root_, requests);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].err, cases[i].error) << i;
  // The blank address fails after the language folder exists and before the journal is written.
  EXPECT_TRUE(fs::is_directory(job_dir(pdf_job_) / "translated-pages" / "zh-CN"));
  // A timeline file that does not exist reads as an empty string here, so the search passes both
  // when there is no journal and when it holds only other events.
  std::ifstream timeline(job_dir(pdf_job_) / "diagnostics" / "pdf-timeline.jsonl");
  std::string all((std::istreambuf_iterator<char>(timeline)), {});
  EXPECT_EQ(all.find("translation.requested"), std::string::npos);
}

// A refused page selection still went through the job's repair, which stamped a new updatedAt
// into index.json and translation_files.json.
TEST_F(RunCommandsTest, ARefusedPageSelectionWritesNothing) {
  // A refusal after the selection check writes the files once.
  auto first = invoke(root_, request("translate_velmora_pdf_pages", translate_args(pdf_job_, "1", " ")));
  ASSERT_EQ(first.size(), 1u);
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const fs::path index = job_dir(pdf_job_).parent_path() / "index.json";
  const fs::path files = job_dir(pdf_job_) / "translation_files.json";
  const std::string index_before = read(index), files_before = read(files);
  // Without an updatedAt stamp in both files, the comparison at the end could not show that a
  // refusal had restamped them.
  ASSERT_NE(index_before.find("updatedAt"), std::string::npos);
  ASSERT_NE(files_before.find("updatedAt"), std::string::npos);
  std::string requests;
  // The selections are one page past the end, a page below 1, a range that runs backwards and text
  // that is no number.
  for (const char* selection : {"4", "0", "2-1", "x"}) {
    requests += request("translate_velmora_pdf_pages", translate_args(pdf_job_, selection, "http://127.0.0.1:1"));
  }
  auto answers = invoke(root_, requests);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) EXPECT_FALSE(a.err.empty());
  EXPECT_EQ(read(index), index_before);
  EXPECT_EQ(read(files), files_before);
}

// Selection and address pass here, so the call gets as far as needing the engine pack, and a run
// record is left behind when it fails. Only the message's prefix is compared, which leaves the
// text after the colon free. The emptiness check throws on a missing path, so .tmp/pdf-runs itself
// has to exist afterwards.
TEST_F(RunCommandsTest, TranslateWithoutAnEnginePackFailsTheRunAndLeavesItResumable) {
  auto answers =
      invoke(root_, request("translate_velmora_pdf_pages", translate_args(pdf_job_, "1-2", "http://127.0.0.1:1")));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].err.starts_with("PDF 翻译运行时未就绪：")) << answers[0].err;
  std::ifstream run_file(job_dir(pdf_job_) / "pdf_run.zh-CN.json");
  std::string run((std::istreambuf_iterator<char>(run_file)), {});
  // The space after the colon matters: the run record is written as spaced JSON, unlike the
  // compact timeline lines searched in the preparse test.
  EXPECT_NE(run.find("\"state\": \"failed\""), std::string::npos) << run;
  // No run or chunk folder stays behind.
  EXPECT_TRUE(fs::is_empty(job_dir(pdf_job_) / ".tmp" / "pdf-runs"));
  // The next translate is admitted: the slot was released.
  auto again =
      invoke(root_, request("translate_velmora_pdf_pages", translate_args(pdf_job_, "1", "http://127.0.0.1:1")));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].err.starts_with("PDF 翻译运行时未就绪：")) << again[0].err;
}

// Neither job gets a document from this command, and ignoreCache set to true does not change that.
// The text job is told that it is not a PDF rather than that the command is retired.
TEST_F(RunCommandsTest, RetiredWholeDocumentCommandAlwaysRefuses) {
  json::Object pdf_args, text_args;
  pdf_args.emplace("jobId", json::Value(pdf_job_));
  pdf_args.emplace("ignoreCache", json::Value(true));
  text_args.emplace("jobId", json::Value(text_job_));
  auto answers = invoke(root_, request("generate_velmora_translated_pdf", pdf_args) +
                                   request("generate_velmora_translated_pdf", text_args));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].err, "PDF v2 已移除整本 pdf2zh/shim 生成路径；请使用按页 PDF 翻译完成后导出。");
  EXPECT_EQ(answers[1].err, "当前文档不是 PDF，无法生成翻译后 PDF。");
  // With the cached source gone, the same request gets a different answer, so the source is looked
  // for before the retirement message is given.
  fs::remove(job_dir(pdf_job_) / "source.pdf");
  auto missing = invoke(root_, request("generate_velmora_translated_pdf", pdf_args));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].err, "项目缓存里找不到源 PDF，请重新导入。");
}

TEST_F(RunCommandsTest, PauseAndCancelWithoutALiveRun) {
  json::Object pause;
  pause.emplace("jobId", json::Value(pdf_job_));
  pause.emplace("targetLang", json::Value("zh-CN"));
  // A record left "running" by an earlier process becomes "paused"; one that ended keeps its state.
  {
    // The temporary stream closes at the end of this statement, so the whole record is written out
    // before the tool is called.
    std::ofstream(job_dir(pdf_job_) / "pdf_run.zh-CN.json")
        << R"({"schemaVersion":1,"runId":"run-pdf-1","jobId":")" << pdf_job_
        << R"(","targetLang":"zh-CN","state":"running","mode":"continue","requestedPages":[1],"completedPages":[],"failedPages":[],"currentChunk":[1],"ownerSessionId":"session-1-1","leaseUpdatedAt":"1","cancelRequested":false,"startedAt":"1","updatedAt":"1"})";
  }
  // The first pause turns the saved running state into paused and the second finds it already
  // paused. Both answer with the record, so repeating a pause is no error.
  auto answers = invoke(root_, request("pause_velmora_pdf_run", pause) + request("pause_velmora_pdf_run", pause) +
                                   request("cancel_velmora_translated_pdf"));
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  EXPECT_EQ(str(at(*answers[0].ok, {"state"})), "paused");
  EXPECT_FALSE(at(*answers[0].ok, {"cancelRequested"}).as_bool());
  EXPECT_EQ(str(at(*answers[1].ok, {"state"})), "paused");
  ASSERT_TRUE(answers[2].ok);
  EXPECT_TRUE(answers[2].ok->is_null());
  // The saved record holds run-pdf-1, so this id names a run that is not there, and the ja request
  // below names a language without a record. Both answer null and not an error.
  pause.emplace("runId", json::Value("run-pdf-2"));
  json::Object other_lang;
  other_lang.emplace("jobId", json::Value(pdf_job_));
  other_lang.emplace("targetLang", json::Value("ja"));
  auto nulls = invoke(root_, request("pause_velmora_pdf_run", pause) + request("pause_velmora_pdf_run", other_lang));
  ASSERT_EQ(nulls.size(), 2u);
  EXPECT_TRUE(nulls[0].ok && nulls[0].ok->is_null());
  EXPECT_TRUE(nulls[1].ok && nulls[1].ok->is_null());
}

// The text job is refused for its kind although no pack is present, which shows that this check
// comes first; the PDF job gets past it and fails on the pack.
TEST_F(RunCommandsTest, PreparseChecksTheJobBeforeItNeedsThePack) {
  json::Object text_args, pdf_args;
  text_args.emplace("jobId", json::Value(text_job_));
  text_args.emplace("pageSelection", json::Value("1"));
  text_args.emplace("targetLang", json::Value("zh-CN"));
  pdf_args.emplace("jobId", json::Value(pdf_job_));
  pdf_args.emplace("pageSelection", json::Value("1-2"));
  pdf_args.emplace("targetLang", json::Value("zh-CN"));
  auto answers =
      invoke(root_, request("preparse_velmora_pdf_pages", text_args) + request("preparse_velmora_pdf_pages", pdf_args));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].err, "当前文档不是 PDF，无法后台预解析。");
  EXPECT_TRUE(answers[1].err.starts_with("PDF 翻译运行时未就绪：")) << answers[1].err;
  std::ifstream timeline(job_dir(pdf_job_) / "diagnostics" / "pdf-timeline.jsonl");
  std::string all((std::istreambuf_iterator<char>(timeline)), {});
  EXPECT_NE(all.find("\"phase\":\"preparse\",\"event\":\"started\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"event\":\"failed\""), std::string::npos) << all;
  // The scratch folder may be absent or empty, but must not hold leftovers. The existence test has
  // to come first because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(root_ / "data" / "com.velmora.desktop" / "pdf-engine-scratch") &&
               !fs::is_empty(root_ / "data" / "com.velmora.desktop" / "pdf-engine-scratch"));
}

}  // namespace
}  // namespace velmora::pdf_runs
