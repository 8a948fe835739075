#include "rwkv_api/run_registry.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "shared/machine_store.h"

namespace velmora::rwkv_api {
namespace {

namespace fs = std::filesystem;

using State = RwkvTranslationRunState;
using test::make_entry;

RwkvTranslationRunSnapshot new_run(std::string run_id, std::string message = std::string(kRunStartedMessage)) {
  RwkvTranslationRunSnapshot s;
  s.run_id = std::move(run_id);
  s.job_id = "job-1";
  s.translation_file_id = "tr-file-1-zh-cn";
  s.message = std::move(message);
  s.translation_file = jobs::build_translation_file_record("file-1", "zh-CN", {}, platform::process_environment());
  s.segments = std::vector<jobs::TranslationSegment>{};
  return s;
}

class RunRegistry : public test::TempHome {
 protected:
  RwkvTranslationRunRegistry registry_;
  CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RunRegistry, ReportsTheStepsOfARun) {
  ASSERT_TRUE(registry_.register_translation_run(new_run("r"), flag_).has_value());
  const auto file = jobs::build_translation_file_record("file-1", "zh-CN", {}, platform::process_environment());
  const std::vector<jobs::TranslationSegment> list = {make_entry("s1", "translating")};

  auto begun = registry_.begin_run_batch("r", file, list);
  ASSERT_TRUE(begun.has_value());
  EXPECT_EQ(begun->message, "正在翻译当前批次。");
  EXPECT_EQ(begun->segments, list);

  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(registry_.complete_run_batch("r", three, file, list)->message, "已完成 3 段。");
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  auto batch = registry_.complete_run_batch("r", five, file, list);
  EXPECT_EQ(batch->message, "已完成 5 段。");
  EXPECT_EQ(batch->completed_segment_ids, five);

  auto done = registry_.complete_translation_run("r", five, {});
  EXPECT_EQ(done->state, State::Completed);
  EXPECT_EQ(done->message, "翻译运行完成。");
  // Later in the same process the entry is still there.
  EXPECT_EQ(registry_.status("r").value(), *done);

  auto failed = registry_.fail_run_batch("r", std::vector<std::string>{"x"}, "RWKV API 返回 HTTP 401。",
                                         commands::ErrorCode::ServiceRefused, file, list);
  EXPECT_EQ(failed->state, State::Failed);
  EXPECT_EQ(failed->failed_segment_ids, std::vector<std::string>{"x"});
  EXPECT_NE(serialize_translation_run_snapshot(*failed).find(
                R"("message":"RWKV API 返回 HTTP 401。","errorCode":"service-refused","translationFile")"),
            std::string::npos);
}

TEST_F(RunRegistry, BatchNotesChangeTheHeldListInPlaceOrReplaceItWhole) {
  RwkvTranslationRunSnapshot run = new_run("r");
  run.segments = std::vector<jobs::TranslationSegment>{make_entry("s1", "pending"), make_entry("s2", "pending")};
  ASSERT_TRUE(registry_.register_translation_run(run, flag_).has_value());
  const auto file = jobs::build_translation_file_record("file-1", "zh-CN", {}, platform::process_environment());

  RunListChange begun;
  begun.entries.emplace_back(1, make_entry("s2", "translating"));
  ASSERT_TRUE(registry_.note_batch_begun("r", file, begun).has_value());
  EXPECT_EQ(*registry_.status("r")->segments,
            (std::vector<jobs::TranslationSegment>{make_entry("s1", "pending"), make_entry("s2", "translating")}));

  const std::vector<std::string> first = {"s2"};
  RunListChange done;
  done.entries.emplace_back(1, make_entry("s2", "done"));
  ASSERT_TRUE(registry_.note_batch_completed("r", first, file, done).has_value());
  // Someone else rewrote the list meanwhile: the next step brings it whole.
  const std::vector<jobs::TranslationSegment> outside = {make_entry("s0", "edited"), make_entry("s1", "done"),
                                                         make_entry("s2", "done")};
  RunListChange whole;
  whole.whole = outside;
  const std::vector<std::string> second = {"s1"};
  ASSERT_TRUE(registry_.note_batch_completed("r", second, file, whole).has_value());
  auto status = registry_.status("r");
  EXPECT_EQ(*status->segments, outside);
  EXPECT_EQ(status->completed_segment_ids, (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(status->message, "已完成 2 段。");
  EXPECT_EQ(registry_.note_batch_begun("nope", file, {}).error(), "翻译运行不存在。");
}

TEST_F(RunRegistry, UnknownRunsAndAnUnusableLockFail) {
  ::testing::internal::CaptureStderr();
  auto missing = registry_.cancel("nope");
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing.error(), "翻译运行不存在。");
  EXPECT_NE(trace.find("[rwkv-cancel] cancel_rwkv_translation_run: run_id=nope NOT FOUND in registry\n"),
            std::string::npos);
  EXPECT_EQ(registry_.status("nope").error(), "翻译运行不存在。");
  EXPECT_EQ(registry_.complete_run_without_work("nope").error(), "翻译运行不存在。");

  ASSERT_TRUE(registry_.register_translation_run(new_run("r"), flag_).has_value());
  // Run ids are exact bytes.
  EXPECT_EQ(registry_.status(" r").error(), "翻译运行不存在。");
  registry_.mark_lock_unusable_for_test();
  EXPECT_EQ(registry_.status("r").error(), "翻译运行状态锁不可用。");
  EXPECT_EQ(registry_.cancel("r").error(), "翻译运行状态锁不可用。");
  EXPECT_EQ(registry_.register_translation_run(new_run("q"), flag_).error(), "翻译运行状态锁不可用。");
}

TEST_F(RunRegistry, CancelSetsTheFlagAndOnlyARunningRunChanges) {
  ASSERT_TRUE(registry_.register_translation_run(new_run("r"), flag_).has_value());
  ::testing::internal::CaptureStderr();
  auto first = registry_.cancel("r");
  auto second = registry_.cancel("r");
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flag_->load());
  EXPECT_EQ(first->state, State::Cancelling);
  EXPECT_EQ(first->message, "正在停止翻译。");
  EXPECT_EQ(second.value(), first.value());
  EXPECT_NE(trace.find("setting flag for run_id=r (was state=Running)\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("setting flag for run_id=r (was state=Cancelling)\n"), std::string::npos);

  // A good batch keeps Cancelling; the next batch's begin sets Running again.
  const auto file = jobs::build_translation_file_record("file-1", "zh-CN", {}, platform::process_environment());
  EXPECT_EQ(registry_.complete_run_batch("r", {}, file, {})->state, State::Cancelling);
  EXPECT_EQ(registry_.begin_run_batch("r", file, {})->state, State::Running);

  auto other_flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(registry_.register_translation_run(new_run("done", std::string(kNothingToTranslateMessage)), other_flag));
  auto completed = registry_.complete_run_without_work("done");
  ::testing::internal::CaptureStderr();
  auto cancelled = registry_.cancel("done");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(was state=Completed)"), std::string::npos);
  EXPECT_EQ(cancelled.value(), completed.value());
  EXPECT_EQ(cancelled->message, "没有需要翻译的文本。");
}

TEST_F(RunRegistry, ARegistrationReplacesAnEarlierRunOfTheSameId) {
  ASSERT_TRUE(registry_.register_translation_run(new_run("r"), flag_).has_value());
  registry_.complete_translation_run("r", {"a"}, {"b"});
  auto second_flag = std::make_shared<std::atomic<bool>>(false);
  auto again = registry_.register_translation_run(new_run("r"), second_flag);
  EXPECT_EQ(again->state, State::Running);
  EXPECT_TRUE(again->completed_segment_ids.empty());
  ::testing::internal::CaptureStderr();
  registry_.cancel("r");
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(second_flag->load());
  EXPECT_FALSE(flag_->load());  // the replaced run's flag is out of reach
}

TEST_F(RunRegistry, StopPutsTheBatchBackToPendingOnDisk) {
  const fs::path job_dir = test::write_simple_job(jobs_dir(), 3);
  ASSERT_TRUE(registry_.register_translation_run(new_run("r"), flag_).has_value());
  std::vector<jobs::TranslationSegment> working = {make_entry("s1", "done"), make_entry("s2", "translating"),
                                                   make_entry("s3", "translating")};
  working[0].translated_text = "one";
  working[1].error = "stale";
  const std::vector<std::string> in_flight = {"s2", "s3"};
  auto stopped =
      registry_.stop_translation_run(job_dir, "r", test::kFileId, "zh-CN", working, in_flight, jobs::machine_store());
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(stopped->state, State::Cancelled);
  EXPECT_EQ(stopped->message, "翻译已停止，当前批次已恢复为待翻译。");
  const auto on_disk = jobs::load_translation_segments(job_dir, test::kFileId, jobs::machine_store().tables).value();
  EXPECT_EQ(on_disk, *stopped->segments);
  EXPECT_EQ(on_disk[0].status, "done");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(on_disk[i].status, "pending");
    EXPECT_FALSE(on_disk[i].error.has_value());
  }
  EXPECT_EQ(stopped->translation_file->status, "untranslated");

  // A failed write is answered and leaves the entry as it was.
  registry_.begin_run_batch("r", *stopped->translation_file, on_disk);
  fs::remove(job_dir / "translation_files.json");
  auto failed =
      registry_.stop_translation_run(job_dir, "r", test::kFileId, "zh-CN", working, {}, jobs::machine_store());
  EXPECT_EQ(failed.error(), "译文文件不存在，无法保存翻译运行状态。");
  EXPECT_EQ(registry_.status("r")->state, State::Running);
}

TEST(RunSnapshot, SerializesAllNineKeysCompact) {
  RwkvTranslationRunSnapshot s;
  s.run_id = "r";
  s.job_id = "j";
  s.translation_file_id = "t";
  s.state = State::Cancelling;
  s.completed_segment_ids = {"a"};
  s.message = "m";
  EXPECT_EQ(serialize_translation_run_snapshot(s),
            R"({"runId":"r","jobId":"j","translationFileId":"t","state":"cancelling","completedSegmentIds":["a"],)"
            R"("failedSegmentIds":[],"message":"m","translationFile":null,"segments":null})");
  jobs::VelmoraTranslationFile file =
      jobs::build_translation_file_record("file-1", "zh-CN", {}, platform::process_environment());
  file.updated_at = "5";
  s.translation_file = file;
  s.segments = std::vector<jobs::TranslationSegment>{make_entry("a")};
  EXPECT_TRUE(serialize_translation_run_snapshot(s).ends_with(
      R"("translationFile":{"id":"tr-file-1-zh-cn","sourceFileId":"file-1","targetLang":"zh-CN","status":"untranslated",)"
      R"("segmentCount":0,"completedSegments":0,"failedSegments":0,"updatedAt":"5","exportedAt":null},)"
      R"("segments":[{"sourceSegmentId":"a","translatedText":null,"targetLang":"zh-CN","status":"pending","error":null,)"
      R"("translationHistory":[]}]})"));
}

}  // namespace
}  // namespace velmora::rwkv_api
