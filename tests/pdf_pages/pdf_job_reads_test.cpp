// Reads leave a library as they found it, through tools/velmora-invoke: listing, loading and
// the PDF snapshot in a fresh process write no file, and changing one job writes nothing into
// another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "pdf_pages/source_state.h"
#include "pdf_pages_job_support.h"
#include "velmora_jobs/import_invoke_support.h"
#include "velmora_jobs/store/job_creation.h"
#include "shared/machine_store.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using jobs::testing_support::at;
using jobs::testing_support::invoke;
using jobs::testing_support::InvokeAnswer;
using jobs::testing_support::request;
using jobs::testing_support::str;
using jobs::testing_support::write_file;

// Every file below `dir`: its bytes and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> files_of(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().lexically_relative(dir).string()] = {jobs::testing_support::read_file(e.path()),
                                                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

json::Object job_args(const std::string& id, std::optional<std::string> lang = std::nullopt) {
  json::Object args;
  args.emplace("jobId", json::Value(id));
  if (lang) args.emplace("targetLang", json::Value(*lang));
  return args;
}

class PdfJobReadsTest : public PdfJobTest {
 protected:
  void SetUp() override {
    PdfJobTest::SetUp();
    import_pdf(4);
    // Translated in two languages, as earlier runs left it.
    put_page("translated-pages/zh-CN/page-0001.pdf", "Chinese 1");
    put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
    save_state(4, {translated_record(1, std::nullopt), translated_record(2, std::nullopt)}, "zh-CN");
    put_page("translated-pages/ja/page-0003.pdf", "Japanese 3");
    save_state(4, {translated_record(3, std::nullopt, "ja")}, "ja");
    ASSERT_TRUE(jobs::create_text_job(jobs_dir(), jobs::testing_support::make_text_job("job-t", 3), "t",
                                      jobs::machine_store()));
  }

  void expect_all_ok(const std::vector<InvokeAnswer>& answers, std::size_t count) {
    ASSERT_EQ(answers.size(), count);
    for (const InvokeAnswer& a : answers) EXPECT_TRUE(a.ok) << a.err;
  }
};

TEST_F(PdfJobReadsTest, ListingLoadingAndSnapshotsWriteNothing) {
  // The first listing puts the job's records in step with its page states.
  expect_all_ok(invoke(root_, request("list_velmora_jobs")), 1);
  const auto before = files_of(jobs_dir());

  // A fresh process: nothing of the library is known to it.
  const std::string reads = request("list_velmora_jobs") + request("load_velmora_job", job_args(job_id_)) +
                            request("load_velmora_job", job_args("job-t")) +
                            request("get_velmora_pdf_snapshot", job_args(job_id_, "zh-CN")) +
                            request("get_velmora_pdf_snapshot", job_args(job_id_, "ja")) +
                            request("get_velmora_pdf_page_status", job_args(job_id_)) + request("list_velmora_jobs");
  auto answers = invoke(root_, reads);
  expect_all_ok(answers, 7);
  EXPECT_EQ(at(*answers[3].ok, {"summary", "completedPages"}).as_number().u, 2u);
  EXPECT_EQ(at(*answers[4].ok, {"summary", "completedPages"}).as_number().u, 1u);
  EXPECT_TRUE(files_of(jobs_dir()) == before);
}

TEST_F(PdfJobReadsTest, ChangingAnotherJobWritesNothingIntoThePdfJob) {
  expect_all_ok(invoke(root_, request("list_velmora_jobs")), 1);
  const auto pdf_before = files_of(dir_);
  const std::string updated_before = summary().updated_at;

  write_file(root_ / "in" / "note.txt", "A note.\n");
  json::Object rename = job_args("job-t");
  rename.emplace("name", json::Value("renamed"));
  auto answers = invoke(
      root_, request("import_velmora_document_from_path", jobs::testing_support::path_args(root_ / "in" / "note.txt")) +
                 request("rename_velmora_job", std::move(rename)) + request("list_velmora_jobs"));
  expect_all_ok(answers, 3);
  EXPECT_TRUE(files_of(dir_) == pdf_before);
  EXPECT_EQ(summary().updated_at, updated_before);
  // The untouched job stays behind the two that changed.
  const json::Value& listed = *answers[2].ok;
  ASSERT_EQ(listed.as_array().size(), 3u);
  EXPECT_EQ(str(at(listed, {2, "id"})), job_id_);
}

TEST_F(PdfJobReadsTest, KeptSourceFactsServeOnlyTheSourceTheyWereTakenFrom) {
  const fs::path record = dir_ / ".source-facts";
  // The import keeps what it took, so no read has to count, hash or record the source.
  ASSERT_TRUE(fs::exists(record));
  EXPECT_NE(jobs::testing_support::read_file(record).find(" 4 sha256:"), std::string::npos);
  // The page count a listing in a fresh process leaves in pdf_source.json.
  auto listed_page_count = [&]() -> std::uint32_t {
    expect_all_ok(invoke(root_, request("list_velmora_jobs")), 1);
    auto stored = load_pdf_source_metadata(dir_);
    return stored && *stored ? (*stored)->page_count : 0;
  };
  EXPECT_EQ(listed_page_count(), 4u);
  ASSERT_TRUE(fs::exists(record));

  // Another source under the same name: its mark is not the record's, so it is counted again.
  write_labelled_pdf(dir_ / "source.pdf", numbered_labels("New", 6));
  EXPECT_EQ(listed_page_count(), 6u);
  EXPECT_NE(jobs::testing_support::read_file(record).find(" 6 sha256:"), std::string::npos);

  // A damaged record counts for nothing, and is written again.
  write_file(record, "source.pdf 1 2 3\n");
  EXPECT_EQ(listed_page_count(), 6u);
  EXPECT_NE(jobs::testing_support::read_file(record).find(" 6 sha256:"), std::string::npos);
}

}  // namespace
}  // namespace velmora::pdf_pages
