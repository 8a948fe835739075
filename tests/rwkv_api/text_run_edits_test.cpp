// Edits saved while a text run goes on, and runs that ended without a word (a kill): no
// acknowledged write is lost in either direction, and nothing stays "translating".
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/headless_shell.h"
#include "fixtures.h"
#include "rwkv_api/text_run.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/live_runs.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "shared/wait_for.h"
#include "velmora_jobs/store/app_store.h"

namespace velmora::rwkv_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::RwkvReplyScript;

class RunAndEdits : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = test::start_stand_in();
    shell_ = std::make_unique<app::HeadlessShell>();
  }
  void TearDown() override {
    shell_.reset();
    server_.reset();
    TempHome::TearDown();
  }

  RwkvTranslationRunStartRequest request(std::size_t n, std::size_t batch_size) const {
    RwkvTranslationRunStartRequest r;
    r.run_id = "run-1";
    r.job_id = std::string(test::kJobId);
    r.translation_file_id = std::string(test::kFileId);
    for (std::size_t i = 1; i <= n; ++i) r.source_segment_ids.push_back("s" + std::to_string(i));
    r.base_url = server_->base_url();
    r.endpoint = "/v1/batch/completions";
    r.timeout_ms = 10'000;
    r.target_lang = "zh-CN";
    r.batch_size = batch_size;
    return r;
  }
  void wait_for_requests(std::size_t n) const {
    ASSERT_TRUE(velmora::test::wait_until([&] { return server_->request_count() >= n; }, 30s,
                                          std::to_string(n) + " requests at the stand-in"));
  }
  std::vector<jobs::TranslationSegment> on_disk() const {
    return jobs::load_translation_segments(jobs_dir() / test::kJobId, test::kFileId, jobs::app_store(*shell_).tables)
        .value();
  }
  // What the page does: its own (possibly old) copy with one entry edited, naming that entry.
  void save_edit(std::vector<jobs::TranslationSegment> copy, std::size_t index, const std::string& text) {
    copy[index].translated_text = text;
    copy[index].status = "edited";
    copy[index].error.reset();
    auto saved = jobs::save_translation_segments(jobs_dir(), test::kJobId, test::kFileId, copy,
                                                 std::vector<std::string>{copy[index].source_segment_id},
                                                 jobs::app_store(*shell_));
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  std::unique_ptr<peers::RwkvBatchServer> server_;
  std::unique_ptr<app::HeadlessShell> shell_;
  RwkvTranslationRunRegistry registry_;
};

TEST_F(RunAndEdits, EditsSavedFromAnOldCopyDuringARunAllSurviveItAndSoDoTheRunsTranslations) {
  test::write_simple_job(jobs_dir(), 8);
  const auto old_copy = on_disk();  // the page's copy from before the run
  server_->set_default(RwkvReplyScript{.delay_before_head = 400ms});
  auto answer =
      std::async(std::launch::async, [&] { return start_rwkv_translation_run(*shell_, registry_, request(8, 2)); });

  // Batch [s1, s2] is out: edit s1 (in flight) and s6 (queued for a later batch).
  wait_for_requests(1);
  save_edit(old_copy, 0, "mine 1");
  save_edit(old_copy, 5, "mine 6");
  // Batch [s3, s4] is out, [s1, s2] committed: an edit of s8 from the same old copy must not
  // take s2's translation back.
  wait_for_requests(2);
  // A poll after the edits sees them, and counts that agree with the stored entries.
  {
    auto status = registry_.status("run-1");
    ASSERT_TRUE(status.has_value());
    const auto stored = on_disk();
    EXPECT_EQ(*status->segments, stored);
    const auto recounted =
        jobs::build_translation_file_record("file-1", "zh-CN", stored, platform::process_environment());
    EXPECT_EQ(status->translation_file->completed_segments, recounted.completed_segments);
    EXPECT_EQ(status->translation_file->status, recounted.status);
  }
  save_edit(old_copy, 7, "mine 8");

  auto result = answer.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->state, RwkvTranslationRunState::Completed);
  const auto entries = on_disk();
  EXPECT_EQ(*result->segments, entries);
  for (std::size_t i : {0u, 5u, 7u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].status, "edited");
    EXPECT_EQ(entries[i].translated_text, "mine " + std::to_string(i + 1));
  }
  for (std::size_t i : {1u, 2u, 3u, 4u, 6u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].status, "done");
    EXPECT_EQ(entries[i].translated_text, "[Chinese] text " + std::to_string(i + 1));
  }
  // The model's text for the entries edited while their batch was out or queued stays behind the
  // edit; s8's batch had not been sent when it was edited, and it was not marked after.
  ASSERT_EQ(entries[0].translation_history.size(), 1u);
  EXPECT_EQ(entries[0].translation_history[0].translated_text, "[Chinese] text 1");
  EXPECT_EQ(entries[0].translation_history[0].reason, "run-translation");
  EXPECT_EQ(entries[0].translation_history[0].run_id, "run-1");
  EXPECT_EQ(result->translation_file->completed_segments, 8u);
  EXPECT_EQ(result->translation_file->status, "translated");
  // The run folded its journals away at its end.
  EXPECT_FALSE(fs::exists(jobs_dir() / test::kJobId / "translations" / (std::string(test::kFileId) + ".json.journal")));
  EXPECT_FALSE(fs::exists(jobs_dir() / test::kJobId / "translation_files.json.journal"));
}

TEST_F(RunAndEdits, ASaveWithoutChangedIdsStillStoresTheWholeList) {
  test::write_simple_job(jobs_dir(), 2);
  auto copy = on_disk();
  copy[1].status = "done";
  copy[1].translated_text = "x";
  auto saved = jobs::save_translation_segments(jobs_dir(), test::kJobId, test::kFileId, copy, std::nullopt,
                                               jobs::app_store(*shell_));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(on_disk(), copy);
}

// A run killed mid-batch leaves "translating" on disk (written here as it would be).
TEST_F(RunAndEdits, EntriesLeftTranslatingByARunThatIsGoneReadAsPendingAndNothingSaysTranslating) {
  std::vector<jobs::Segment> segments = {test::make_segment("s1", "text 1"),
                                         test::make_segment("s2", "text 2", "translating")};
  std::vector<jobs::TranslationSegment> entries = {test::make_entry("s1", "done"),
                                                   test::make_entry("s2", "translating")};
  entries[0].translated_text = "one";
  const fs::path job_dir = test::write_job(jobs_dir(), segments, entries);
  ASSERT_TRUE(jobs::read_translation_segments_json(job_dir / "translations" / (std::string(test::kFileId) + ".json"),
                                                   jobs::app_store(*shell_).tables));

  const auto read = on_disk();
  EXPECT_EQ(read[0].status, "done");
  EXPECT_EQ(read[1].status, "pending");
  const auto record = jobs::read_translation_files(job_dir, jobs::app_store(*shell_).tables).value().at(0);
  EXPECT_EQ(record.status, "untranslated");
  EXPECT_EQ(jobs::read_segments_json(job_dir / "segments.json", jobs::app_store(*shell_).tables).value()[1].status,
            "pending");
  {
    // While a run of this process holds the file, its entries are what it says they are.
    const jobs::LiveRunClaim claim(jobs::app_store(*shell_).tables, job_dir, test::kFileId);
    EXPECT_EQ(on_disk()[1].status, "translating");
    EXPECT_EQ(jobs::read_translation_files(job_dir, jobs::app_store(*shell_).tables).value().at(0).status,
              "translating");
  }

  // A new run settles them on disk at its start, and translates s2 as pending.
  auto result = start_rwkv_translation_run(*shell_, registry_, request(2, 2));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(on_disk()[1].status, "done");
}

}  // namespace
}  // namespace velmora::rwkv_api
