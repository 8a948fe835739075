/*
 * Exercises deleting a job from start to finish on a store holding two of them. A deletion moves
 * the job's folder into .trash, takes the job off the index and removes the moved folder; when the
 * move or the removal fails, the job still leaves the list and a task in delete_cleanup_tasks.json
 * names the folder that remains. The next listing retries those tasks, so several tests delete,
 * inspect the tasks file, then list. Faults are injected through the environment that deletions
 * and listings share. The last tests cover work still running on a job, a failed index write, and
 * the sweep that repairs what a killed process left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/replace_file.h"
#include "store_test_support.h"
#include "pdf_pages/cancel_state.h"
#include "shared/pdf_slot_access.h"
#include "pdf_pages/pdf_import.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/crash_leftovers.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_work.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"
#include "shared/test_environment.h"
#include "shared/wait_for.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

// Fixture with two listed jobs that have folders on disk. job-1 carries the later time, so
// listings give job-1 before job-2.
class DeletionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-1", 1, "1700000000002"), "a", machine_store()).has_value());
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-2", 1, "1700000000001"), "b", machine_store()).has_value());
  }
  // Reads the file again on each call, so a test sees what the last deletion or listing left on
  // disk. value() throws on a failed read, so an unreadable file can't pass for an empty list.
  std::vector<DeleteCleanupTask> tasks() const {
    return read_cleanup_tasks_json(jobs_dir() / "delete_cleanup_tasks.json").value();
  }
  // Listing has a side effect the tests depend on: it retries the pending cleanup tasks. Some
  // tests call this for that alone and drop the ids.
  std::vector<std::string> listed_ids() {
    auto listed = list_velmora_jobs(app(), nullptr, env_);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> ids;
    for (const auto& s : listed.value()) ids.push_back(s.id);
    return ids;
  }
  // Deletions and listings remove folders through this environment.
  test::TestEnvironment machine_;
  // Built from machine_, so it has to stay declared after it: members are initialized in
  // declaration order. Hooks a test sets on machine_ later still take effect in calls made through
  // env_.
  StoreEnvironment env_ = store_environment(machine_);
};

TEST_F(DeletionTest, DeletesThroughTheTrash) {
  auto r = delete_job(jobs(), "job-1", env_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "deleted");
  EXPECT_EQ(r->warning, std::nullopt);
  ASSERT_EQ(r->jobs.size(), 1u);
  EXPECT_EQ(r->jobs[0].id, "job-2");
  EXPECT_FALSE(fs::exists(job_dir("job-1")));
  EXPECT_TRUE(fs::is_directory(jobs_dir() / ".trash"));
  // The trash folder itself stays; only the job's entry in it is gone. is_empty throws on a
  // missing path.
  EXPECT_TRUE(fs::is_empty(jobs_dir() / ".trash"));
  // The answer's list is checked above; this reads the index again to show that the change was
  // stored as well.
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs.size(), 1u);
}

TEST_F(DeletionTest, NotFoundWritesNothingAndNoCacheOnlyLeavesTheList) {
  // The text is kept to compare byte for byte: an unknown id must not even cause a rewrite with
  // equal content.
  std::string index = read_file(jobs_dir() / "index.json");
  auto missing = delete_job(jobs(), "job-9", env_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->cleanup_status, "not-found");
  EXPECT_EQ(missing->jobs.size(), 2u);
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), index);

  // The job is still listed but has no folder, which sets "no-cache" apart from "not-found": here
  // there is an index entry to remove, and the count drops from 2 to 1.
  fs::remove_all(job_dir("job-2"));
  auto no_cache = delete_job(jobs(), "job-2", env_);
  ASSERT_TRUE(no_cache.has_value());
  EXPECT_EQ(no_cache->cleanup_status, "no-cache");
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs.size(), 1u);

  // An id with a slash is refused with an error instead of a "not-found" answer, and job-1 stays
  // as the one listed job.
  EXPECT_EQ(delete_velmora_job(jobs(), nullptr, "job/1", jobs::machine_store()).error(), "项目 id 不安全。");
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs.size(), 1u);
}

TEST_F(DeletionTest, AFolderThatCannotBeMovedIsRemovedInPlaceAtTheNextListing) {
  // A plain file under the folder's name makes creating .trash fail, so the job's folder can't be
  // moved and stays where it was.
  write_file(jobs_dir() / ".trash", "a file in the way of the trash folder");
  auto r = delete_job(jobs(), "job-1", env_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "pending-cleanup");
  ASSERT_TRUE(r->warning.has_value());
  // Only the start is compared, because the rest of the message depends on the failure.
  EXPECT_TRUE(r->warning->starts_with("文档已从列表移除，磁盘缓存稍后重试清理: 无法创建项目回收目录: ")) << *r->warning;
  EXPECT_EQ(r->jobs.size(), 1u);
  ASSERT_EQ(tasks().size(), 1u);
  // The task names the original folder since the move never happened; compare the removal failure
  // further down, where it names the path in the trash.
  EXPECT_EQ(tasks()[0].path, job_dir("job-1").string());
  EXPECT_EQ(tasks()[0].job_id, "job-1");

  // Deleting it again while still blocked keeps one task per path.
  ASSERT_TRUE(delete_job(jobs(), "job-1", env_).has_value());
  EXPECT_EQ(tasks().size(), 1u);

  // With the obstacle gone the listing could make a trash folder again; the checks below show that
  // the retry removes the job folder directly.
  fs::remove(jobs_dir() / ".trash");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"job-2"});
  EXPECT_FALSE(fs::exists(job_dir("job-1")));
  EXPECT_FALSE(fs::exists(jobs_dir() / ".trash"));  // removed in place, not through the trash
  // Once the last task is done the tasks file goes too, rather than staying behind with an empty
  // list.
  EXPECT_FALSE(fs::exists(jobs_dir() / "delete_cleanup_tasks.json"));
}

TEST_F(DeletionTest, AMoveIntoAnOccupiedTrashNameFailsAsAMove) {
  // The trash name is the job id plus the clock's milliseconds, so a fixed clock makes it
  // predictable: job-1-1700000000777.
  machine_.clock_reads(1700000000777);
  // The file inside matters: a rename can replace an empty folder, but fails on one that has
  // content.
  write_file(jobs_dir() / ".trash" / "job-1-1700000000777" / "occupied", "x");
  auto r = delete_job(jobs(), "job-1", env_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "pending-cleanup");
  EXPECT_TRUE(r->warning->starts_with("文档已从列表移除，磁盘缓存稍后重试清理: 无法移动项目缓存到回收目录: "))
      << *r->warning;
  EXPECT_EQ(tasks()[0].path, job_dir("job-1").string());
}

TEST_F(DeletionTest, ARemovalThatFailsInTheTrashIsRetriedThere) {
  // Only removals fail here. The move into the trash still works, so the deletion gets one step
  // further than in the tests above.
  machine_.remove_all_with([](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  auto r = delete_job(jobs(), "job-1", env_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "pending-cleanup");
  std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
  EXPECT_EQ(*r->warning, "文档已从列表移除，磁盘缓存稍后重试清理: " + busy);
  ASSERT_EQ(tasks().size(), 1u);
  // The name's end comes from the clock, which is not fixed in this test, so only the parent
  // folder and the "job-1-" prefix are checked.
  fs::path moved(tasks()[0].path);
  EXPECT_EQ(moved.parent_path(), jobs_dir() / ".trash");
  EXPECT_TRUE(moved.filename().string().starts_with("job-1-"));
  EXPECT_EQ(tasks()[0].last_error, busy);
  // The injected removal deletes nothing, so the moved folder is still complete.
  EXPECT_TRUE(fs::exists(moved / "document.json"));

  // Still locked at the next listing: the task stays with the new error, keeping its time.
  std::string created = tasks()[0].created_at;
  // A different error from the first one, so that last_error can show whether the listing really
  // tried again.
  machine_.remove_all_with([](const fs::path&) { return std::make_error_code(std::errc::permission_denied); });
  listed_ids();
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].last_error, std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(tasks()[0].created_at, created);

  // Null takes the injected failure away; the next listing then removes the folder and, with it,
  // the last task.
  machine_.remove_all_with(nullptr);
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
  // The first six must be refused: a folder elsewhere, the jobs folder, the trash folder itself, a
  // path that climbs out with "..", a folder inside a job, and a relative path. The last two are
  // allowed shapes, an entry of the trash and a direct child of the jobs folder. Keep the refused
  // ones first, as the loop below matches them by index.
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
  ASSERT_TRUE(
      write_cleanup_tasks_json(jobs_dir() / "delete_cleanup_tasks.json", planted, platform::process_environment())
          .has_value());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"job-1", "job-2"}));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(job_dir("job-1") / "document.json"));
  EXPECT_TRUE(fs::exists(job_dir("job-2")));
  EXPECT_FALSE(fs::exists(jobs_dir() / ".trash" / "job-old-1"));
  std::vector<DeleteCleanupTask> left = tasks();
  // Eight planted tasks less two: job-old-1 was removed, and job-gone had no folder left, which
  // counts as done.
  ASSERT_EQ(left.size(), 6u);
  for (std::size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(left[i].path);
    EXPECT_EQ(left[i].path, planted[i].path);
    // A refused task is kept with this reason as its error, not dropped.
    EXPECT_EQ(left[i].last_error, "清理路径不在 Velmora jobs 目录内，已跳过。");
  }
}

TEST_F(DeletionTest, AMalformedTasksFileFailsOnlyADeletionThatNeedsIt) {
  write_file(jobs_dir() / "delete_cleanup_tasks.json", "{");
  // The listing reads the tasks to retry them, yet a file it can't parse must not keep the user
  // from seeing the jobs.
  EXPECT_EQ(listed_ids().size(), 2u);
  ASSERT_TRUE(delete_job(jobs(), "job-2", env_).has_value());  // removed: the tasks file is not needed
  machine_.remove_all_with([](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  // Moved into the trash, the job is gone for good (the start-up sweep removes unlisted trash
  // entries), so the deletion is answered as one even though its task could not be recorded.
  auto r = delete_job(jobs(), "job-1", env_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cleanup_status, "pending-cleanup");
  EXPECT_TRUE(read_job_index(jobs_dir(), machine_store()).value().jobs.empty());
  // Run with machine_store(), not env_, whose removals are still set to fail. The one entry is
  // job-1's; job-2's folder was already removed in full.
  EXPECT_EQ(sweep_crash_leftovers(jobs_dir(), machine_store()).trash_removed, 1);
}

TEST_F(DeletionTest, TheCommandAsksTheJobsPdfRunToStopFirst) {
  auto slot = std::make_shared<pdf_pages::PdfTranslationCancelState>("session-1-1");
  // A reference into the slot, so the checks at the end see what the deletion did to the run.
  auto& active_run = pdf_pages::PdfTranslationCancelStateTestAccess::active_run(*slot);
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  // The run's key joins job id and language; the deletion is given "job-1" alone and has to find
  // the run from that.
  active_run = pdf_pages::ActivePdfRun{"job-1:zh-CN", "run-pdf-1", false, std::move(sender)};
  const jobs::PdfJobHooks hooks = pdf_pages::make_pdf_job_hooks(slot);
  ASSERT_TRUE(delete_velmora_job(jobs(), &hooks, "job-1", jobs::machine_store()).has_value());
  EXPECT_TRUE(active_run->cancel_requested);
  EXPECT_TRUE(receiver.was_fired());
  // Firing uses the sender up, so the signal can't be sent twice, while the run itself stays in
  // the slot.
  EXPECT_FALSE(active_run->cancel_signal.has_value());
}

// A stopped run went on writing its job after the deletion answered, and the writer made the
// missing folders: the deleted job's folder came back, unlisted.
TEST_F(DeletionTest, TheJobsWorkEndsBeforeItsFolderGoesAndALateWriteBringsNothingBack) {
  // Atomic because the claim's stop callback sets it while the run's thread polls it.
  std::atomic<bool> stopped{false};
  std::thread run;
  {
    JobWorkClaim claim(tables(), job_dir("job-1"), [&] { stopped = true; });
    JobWorkClaim other(tables(), job_dir("job-2"), [] { ADD_FAILURE() << "another job's work was stopped"; });
    // The claim moves into the thread, so job-1 counts as busy until the thread gives it up;
    // "other" stays here and holds job-2 meanwhile.
    run = std::thread([&, claim = std::move(claim)]() mutable {
      while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // What a run writes as it stops: its records and a translation file.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // This write succeeds only because the deletion waits: the folder must stay in place as long
      // as the claim is held.
      EXPECT_TRUE(write_json_text_atomic(job_dir("job-1") / "pdf_run.zh-cn.json", "{}", platform::process_environment())
                      .has_value());
      EXPECT_TRUE(claim.stop_requested());
      // Assigning an empty claim releases the job, which lets the waiting deletion go on to move
      // the folder.
      claim = JobWorkClaim();
      // Too late: the folder is gone, and none of these makes it again.
      EXPECT_TRUE(velmora::test::wait_until([&] { return !fs::exists(job_dir("job-1")); }, std::chrono::seconds(30),
                                            "the deleted folder gone"));
      EXPECT_FALSE(
          write_json_text_atomic(job_dir("job-1") / "pdf_page_state.zh-cn.json", "{}", platform::process_environment())
              .has_value());
      EXPECT_FALSE(write_translation_segments(job_dir("job-1"), "tr-1", {}, machine_store()).has_value());
      // The result is an error here, so true means that the subfolders were not made.
      EXPECT_TRUE(create_job_subfolders(job_dir("job-1"), job_dir("job-1") / "translated-pages" / "zh-CN"));
    });
    auto r = delete_job(jobs(), "job-1", env_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->cleanup_status, "deleted");
    EXPECT_TRUE(stopped);
    // Joined before the checks below, since the late writes happen in the thread and could
    // otherwise come after them.
    run.join();
  }
  EXPECT_FALSE(fs::exists(job_dir("job-1")));
  EXPECT_TRUE(fs::is_empty(jobs_dir() / ".trash"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"job-2"});

  // Work that starts while a deletion is under way is stopped at once; other jobs' is not.
  const JobWorkStop ending = JobWorkStop::for_job(tables(), job_dir("job-2"));
  bool late = false;
  // The callback runs inside the constructor because "ending" is already stopping job-2. The claim
  // stays alive to the end of the test, which is why the wait below times out and returns false.
  const JobWorkClaim started(tables(), job_dir("job-2"), [&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_FALSE(JobWorkClaim(tables(), job_dir("job-3"), [] {}).stop_requested());
  EXPECT_FALSE(ending.wait(std::chrono::milliseconds(20)));
}

TEST_F(DeletionTest, AFailedIndexWriteLeavesTheJobListedAndItsFolderInPlace) {
  // The index's temporary file cannot be made, nor its journal.
  testing_support::block_index_journal(jobs_dir());
  // Both ways of recording the change have to fail; if the journal took a line, the deletion could
  // still succeed.
  machine_.replace_file_with(test::replacement_of_fails(
      jobs_dir() / "index.json",
      files::ReplaceFailure{files::ReplaceStep::WriteTemporary, jobs_dir() / "missing" / "index.tmp", ENOENT,
                            std::system_category().message(ENOENT)}));
  auto r = delete_job(jobs(), "job-1", env_);
  machine_.replace_file_with(nullptr);
  fs::remove(jobs_dir() / "index.json.journal");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法写入临时 JSON 文件 ")) << r.error();
  EXPECT_TRUE(fs::exists(job_dir("job-1") / "document.json"));
  // The trash folder exists but is empty, so the job's folder was not left stranded there when the
  // index write failed.
  EXPECT_TRUE(fs::is_empty(jobs_dir() / ".trash"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"job-1", "job-2"}));
}

// A delete killed after its move and before its index write left a listed job without its
// folder; one killed inside the removal left a half-removed folder in the trash for good; killed
// writes left their temporary siblings.
TEST_F(DeletionTest, TheStartSweepPutsBackAListedJobAndRemovesOnlyOurLeftovers) {
  fs::create_directories(jobs_dir() / ".trash");
  fs::rename(job_dir("job-1"), jobs_dir() / ".trash" / "job-1-1700000000001");  // killed before the index write
  write_file(jobs_dir() / ".trash" / "job-gone-1700000000002" / "segments.json", "[");  // killed in the removal
  struct Case {
    fs::path path;
    bool swept;
  };
  const fs::path j2 = job_dir("job-2");
  // The swept names end in two numbers and eight hex digits before ".tmp", or are dot files with a
  // time before their ending. Each kept name misses by one detail: "89abcdeg" has a letter that
  // isn't hex, "89abcde" is one digit short, page-0003 lacks the leading dot, and the one under
  // root_ has a fitting name but lies outside the jobs folder.
  const std::vector<Case> cases{
      {jobs_dir() / "index.json.4242-7-0badc0de.tmp", true},
      {j2 / "segments.json.1-1-89abcdef.tmp", true},
      {j2 / "translations" / "tr-1.json.77-3-00000000.tmp", true},
      {j2 / "translated-pages" / "zh-CN" / ".page-0001.pdf.1700000000000.tmp.pdf", true},
      {j2 / "translated-pages" / "zh-CN" / ".page-0002.pdf.1700000000000.migrate.tmp.pdf", true},
      {j2 / "exports" / ".translated.pdf.1700000000000.tmp", true},  // a killed PDF export's copy
      // Alike, but not ours: kept.
      {jobs_dir() / "index.json.tmp", false},
      {jobs_dir() / "notes.4242-7-0badc0de.tmp.txt", false},
      {j2 / "segments.json.1-1-89abcdeg.tmp", false},
      {j2 / "segments.json.1-1-89abcde.tmp", false},
      {j2 / "sources" / "draft.tmp.pdf", false},
      {j2 / "exports" / ".translated.pdf.draft.tmp", false},
      {j2 / "translated-pages" / "zh-CN" / "page-0003.pdf.1700000000000.tmp.pdf", false},
      {j2 / "translated-pages" / "zh-CN" / ".page-0004.pdf.1700000000000.compressing.tmp.pdf", false},
      {root_ / "outside.1-1-89abcdef.tmp", false},
  };
  for (const Case& c : cases) write_file(c.path, "x");
  fs::create_directories(jobs_dir() / "index.json.5-5-12345678.tmp");  // a folder, not a file of ours
  // Links are not followed, nor removed under one of our names.
  const fs::path behind_link = root_ / "elsewhere" / "segments.json.1-1-89abcdef.tmp";
  write_file(behind_link, "x");
  // Two different traps: a linked folder that leads to a file with a fitting name, and below it a
  // link that has such a name itself.
  fs::create_directory_symlink(root_ / "elsewhere", j2 / "linked");
  fs::create_symlink(behind_link, j2 / "document.json.1-1-89abcdef.tmp");

  LeftoverSweep done = sweep_crash_leftovers(jobs_dir(), machine_store());
  EXPECT_EQ(done.trash_restored, 1);
  EXPECT_EQ(done.trash_removed, 1);
  // Six is the number of cases marked true; the folder and the link with fitting names are not
  // counted.
  EXPECT_EQ(done.temporaries_removed, 6);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.swept) << c.path;
  EXPECT_TRUE(fs::exists(jobs_dir() / "index.json.5-5-12345678.tmp"));
  EXPECT_TRUE(fs::exists(behind_link));
  // is_symlink looks at the link itself, whereas exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(j2 / "document.json.1-1-89abcdef.tmp"));
  EXPECT_TRUE(fs::exists(job_dir("job-1") / "document.json"));
  EXPECT_TRUE(fs::is_empty(jobs_dir() / ".trash"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"job-1", "job-2"}));
}

}  // namespace
}  // namespace velmora::jobs
