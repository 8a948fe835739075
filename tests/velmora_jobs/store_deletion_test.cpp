#include <gtest/gtest.h>

#include "platform/clock.h"
#include "store_test_support.h"
#include "velmora_jobs/formats/pdf/cancel_state.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

class DeletionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-1", 1, "1700000000002"), "a").has_value());
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-2", 1, "1700000000001"), "b").has_value());
  }
  void TearDown() override {
    set_folder_remover_for_testing({});
    StoreTest::TearDown();
  }
  std::vector<DeleteCleanupTask> tasks() const {
    return read_cleanup_tasks_json(jobs_dir() / "delete_cleanup_tasks.json").value();
  }
  std::vector<std::string> listed_ids() {
    auto listed = list_velmora_jobs(app(), nullptr);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> ids;
    for (const auto& s : listed.value()) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(DeletionTest, DeletesThroughTheTrash) {
  auto r = delete_job(jobs(), "job-1");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "deleted");
  EXPECT_EQ(r->warning, std::nullopt);
  ASSERT_EQ(r->jobs.size(), 1u);
  EXPECT_EQ(r->jobs[0].id, "job-2");
  EXPECT_FALSE(fs::exists(job_dir("job-1")));
  EXPECT_TRUE(fs::is_directory(jobs_dir() / ".trash"));
  EXPECT_TRUE(fs::is_empty(jobs_dir() / ".trash"));
  EXPECT_EQ(read_job_index(jobs_dir()).value().jobs.size(), 1u);
}

TEST_F(DeletionTest, NotFoundWritesNothingAndNoCacheOnlyLeavesTheList) {
  std::string index = read_file(jobs_dir() / "index.json");
  auto missing = delete_job(jobs(), "job-9");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->cleanup_status, "not-found");
  EXPECT_EQ(missing->jobs.size(), 2u);
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), index);

  fs::remove_all(job_dir("job-2"));
  auto no_cache = delete_job(jobs(), "job-2");
  ASSERT_TRUE(no_cache.has_value());
  EXPECT_EQ(no_cache->cleanup_status, "no-cache");
  EXPECT_EQ(read_job_index(jobs_dir()).value().jobs.size(), 1u);

  EXPECT_EQ(delete_velmora_job(jobs(), nullptr, "job/1").error(), "项目 id 不安全。");
  EXPECT_EQ(read_job_index(jobs_dir()).value().jobs.size(), 1u);
}

TEST_F(DeletionTest, AFolderThatCannotBeMovedIsRemovedInPlaceAtTheNextListing) {
  write_file(jobs_dir() / ".trash", "a file in the way of the trash folder");
  auto r = delete_job(jobs(), "job-1");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "pending-cleanup");
  ASSERT_TRUE(r->warning.has_value());
  EXPECT_TRUE(r->warning->starts_with("文档已从列表移除，磁盘缓存稍后重试清理: 无法创建项目回收目录: ")) << *r->warning;
  EXPECT_EQ(r->jobs.size(), 1u);
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].path, job_dir("job-1").string());
  EXPECT_EQ(tasks()[0].job_id, "job-1");

  // Deleting it again while still blocked keeps one task per path.
  ASSERT_TRUE(delete_job(jobs(), "job-1").has_value());
  EXPECT_EQ(tasks().size(), 1u);

  fs::remove(jobs_dir() / ".trash");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"job-2"});
  EXPECT_FALSE(fs::exists(job_dir("job-1")));
  EXPECT_FALSE(fs::exists(jobs_dir() / ".trash"));  // removed in place, not through the trash
  EXPECT_FALSE(fs::exists(jobs_dir() / "delete_cleanup_tasks.json"));
}

TEST_F(DeletionTest, AMoveIntoAnOccupiedTrashNameFailsAsAMove) {
  clock::set_test_now_ms(1700000000777);
  write_file(jobs_dir() / ".trash" / "job-1-1700000000777" / "occupied", "x");
  auto r = delete_job(jobs(), "job-1");
  clock::set_test_now_ms(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "pending-cleanup");
  EXPECT_TRUE(r->warning->starts_with("文档已从列表移除，磁盘缓存稍后重试清理: 无法移动项目缓存到回收目录: "))
      << *r->warning;
  EXPECT_EQ(tasks()[0].path, job_dir("job-1").string());
}

TEST_F(DeletionTest, ARemovalThatFailsInTheTrashIsRetriedThere) {
  set_folder_remover_for_testing([](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  auto r = delete_job(jobs(), "job-1");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "pending-cleanup");
  std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
  EXPECT_EQ(*r->warning, "文档已从列表移除，磁盘缓存稍后重试清理: " + busy);
  ASSERT_EQ(tasks().size(), 1u);
  fs::path moved(tasks()[0].path);
  EXPECT_EQ(moved.parent_path(), jobs_dir() / ".trash");
  EXPECT_TRUE(moved.filename().string().starts_with("job-1-"));
  EXPECT_EQ(tasks()[0].last_error, busy);
  EXPECT_TRUE(fs::exists(moved / "document.json"));

  // Still locked at the next listing: the task stays with the new error, keeping its time.
  std::string created = tasks()[0].created_at;
  set_folder_remover_for_testing([](const fs::path&) { return std::make_error_code(std::errc::permission_denied); });
  listed_ids();
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].last_error, std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(tasks()[0].created_at, created);

  set_folder_remover_for_testing({});
  listed_ids();
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(jobs_dir() / "delete_cleanup_tasks.json"));
}

// The retry removed whatever path a task named: the jobs folder itself, its parent, or any
// folder of the user written into the tasks file.
TEST_F(DeletionTest, TheRetryRemovesOnlyJobFoldersAndTrashEntries) {
  fs::path outside = root_ / "precious";
  write_file(outside / "keep.txt", "x");
  fs::create_directories(jobs_dir() / ".trash" / "job-old-1");
  std::vector<DeleteCleanupTask> planted{
      {"x", outside.string(), "1", std::nullopt},
      {"x", jobs_dir().string(), "1", std::nullopt},
      {"x", (jobs_dir() / ".trash").string(), "1", std::nullopt},
      {"x", (jobs_dir() / "job-1" / ".." / ".." / "precious").string(), "1", std::nullopt},
      {"x", (jobs_dir() / "job-2" / "sources").string(), "1", std::nullopt},
      {"x", "relative/jobs/job-2", "1", std::nullopt},
      {"x", (jobs_dir() / ".trash" / "job-old-1").string(), "1", std::nullopt},
      {"x", (jobs_dir() / "job-gone").string(), "1", std::nullopt},
  };
  ASSERT_TRUE(write_cleanup_tasks_json(jobs_dir() / "delete_cleanup_tasks.json", planted).has_value());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"job-1", "job-2"}));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(job_dir("job-1") / "document.json"));
  EXPECT_TRUE(fs::exists(job_dir("job-2")));
  EXPECT_FALSE(fs::exists(jobs_dir() / ".trash" / "job-old-1"));
  std::vector<DeleteCleanupTask> left = tasks();
  ASSERT_EQ(left.size(), 6u);
  for (std::size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(left[i].path);
    EXPECT_EQ(left[i].path, planted[i].path);
    EXPECT_EQ(left[i].last_error, "清理路径不在 Velmora jobs 目录内，已跳过。");
  }
}

TEST_F(DeletionTest, AMalformedTasksFileFailsOnlyADeletionThatNeedsIt) {
  write_file(jobs_dir() / "delete_cleanup_tasks.json", "{");
  EXPECT_EQ(listed_ids().size(), 2u);
  ASSERT_TRUE(delete_job(jobs(), "job-2").has_value());  // removed: the tasks file is not needed
  set_folder_remover_for_testing([](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  auto r = delete_job(jobs(), "job-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("JSON 文件格式错误 ")) << r.error();
  EXPECT_TRUE(read_job_index(jobs_dir()).value().jobs.empty());  // the job has left the list anyway
}

TEST_F(DeletionTest, TheCommandAsksTheJobsPdfRunToStopFirst) {
  pdf::PdfTranslationCancelState state("session-1-1");
  auto [sender, receiver] = pdf::make_cancel_signal();
  state.active_run = pdf::ActivePdfRun{"job-1:zh-CN", "run-pdf-1", false, std::move(sender)};
  ASSERT_TRUE(delete_velmora_job(jobs(), &state, "job-1").has_value());
  EXPECT_TRUE(state.active_run->cancel_requested);
  EXPECT_TRUE(receiver.was_fired());
  EXPECT_FALSE(state.active_run->cancel_signal.has_value());
}

}  // namespace
}  // namespace velmora::jobs
