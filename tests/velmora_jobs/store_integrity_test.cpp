// What outside damage and failures mid-way must not do to the job list: a damaged line of the
// index's journal hides no job, a deletion is whole or not at all, nothing is written through a
// link planted under the jobs folder, and hostile records are refused before they are stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/replace_file.h"
#include "shared/test_environment.h"
#include "store_test_support.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/segments.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

std::string job_id(int n) { return "job-" + std::to_string(n); }
std::string updated_at(int n) { return "17000000000" + std::to_string(10 + n); }

class IntegrityTest : public StoreTest {
 protected:
  void create(int n) {
    ASSERT_TRUE(
        create_text_job(jobs(), make_text_job(job_id(n), 1, updated_at(n)), "text", machine_store()).has_value());
  }
  std::set<std::string> listed() { return listed(machine_store()); }
  std::set<std::string> listed(const StoreEnvironment& env) {
    auto jobs_listed = list_velmora_jobs(app(), nullptr, env);
    EXPECT_TRUE(jobs_listed.has_value()) << jobs_listed.error();
    std::set<std::string> ids;
    for (const auto& s : jobs_listed.value_or(std::vector<VelmoraJobSummary>{})) {
      EXPECT_TRUE(ids.insert(s.id).second) << "listed twice: " << s.id;
    }
    return ids;
  }
  static std::set<std::string> ids_upto(int n) {
    std::set<std::string> ids;
    for (int i = 1; i <= n; ++i) ids.insert(job_id(i));
    return ids;
  }
  fs::path journal() const { return jobs_dir() / "index.json.journal"; }
};

// One changed byte in a line, or a journal of garbage, used to hide every job after it for good.
TEST_F(IntegrityTest, ADamagedJournalLineHidesNoJobNowOrAfterTheNextImport) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases{
      {"one byte of the second line",
       [](std::string text) {
         const std::size_t second = text.find('\n') + 1;
         text[second + 5] = '#';  // inside the JSON body: "P [{#..."
         return text;
       }},
      {"the letter of the second line",
       [](std::string text) {
         text[text.find('\n') + 1] = 'X';
         return text;
       }},
      {"garbage lines", [](std::string) { return std::string("garbage\n\x01\x02 more garbage\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int n = 1; n <= 6; ++n) create(n);
    ASSERT_TRUE(fs::exists(journal()));
    write_file(journal(), c.damage(read_file(journal())));

    EXPECT_EQ(listed(), ids_upto(6));
    create(7);
    EXPECT_EQ(listed(), ids_upto(7));
    // What another process reads from disk alone holds them too, and the damaged part is kept.
    auto on_disk = read_job_index_file(jobs_dir(), machine_store().tables);
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error();
    EXPECT_EQ(on_disk->jobs.size(), 7u);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(jobs_dir())) {
      kept = kept || entry.path().filename().string().starts_with("index.json.journal.corrupt-");
    }
    EXPECT_TRUE(kept);
  }
}

TEST_F(IntegrityTest, AListingNoticesAJobFolderTheIndexLacksButNotADeletedOne) {
  for (int n = 1; n <= 3; ++n) create(n);
  ASSERT_EQ(listed(), ids_upto(3));
  // The index forgets job-2 (a line lost to damage), while its folder stays.
  VelmoraJobIndex index = read_job_index(jobs_dir(), machine_store()).value();
  std::erase_if(index.jobs, [](const VelmoraJobSummary& s) { return s.id == "job-2"; });
  ASSERT_TRUE(write_job_index(jobs_dir(), index, machine_store()).has_value());
  EXPECT_EQ(listed(), ids_upto(3));

  // A folder a clean-up task names was deleted: it stays unlisted.
  test::TestEnvironment machine;
  machine.remove_all_with([](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  write_file(jobs_dir() / ".trash", "in the way");
  auto deleted = delete_job(jobs(), "job-3", store_environment(machine));
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  ASSERT_EQ(deleted->cleanup_status, "pending-cleanup");
  EXPECT_EQ(listed(store_environment(machine)), (std::set<std::string>{"job-1", "job-2"}));
}

// With the trash blocked (the folder cannot move) and the tasks file unwritable, the deletion
// used to drop the job from the list and leave its folder unrecorded, to come back at a rebuild.
TEST_F(IntegrityTest, ADeletionThatCannotRecordItsCleanupLeavesTheJobListedAndIntact) {
  create(1);
  create(2);
  write_file(jobs_dir() / ".trash", "in the way");
  const std::string segments_before = read_file(job_dir("job-1") / "segments.json");
  test::TestEnvironment machine;
  machine.replace_file_with(
      test::replacement_of_fails(jobs_dir() / "delete_cleanup_tasks.json",
                                 test::temporary_file_taken(jobs_dir() / "delete_cleanup_tasks.json.tmp")));
  auto r = delete_velmora_job(jobs(), nullptr, "job-1", store_environment(machine));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法写入临时 JSON 文件 ")) << r.error();
  EXPECT_EQ(listed(), ids_upto(2));
  EXPECT_EQ(read_file(job_dir("job-1") / "segments.json"), segments_before);

  // Answered ok, a deletion stays done: lose index.json and the rebuild does not list it again.
  machine.replace_file_with({});
  auto ok = delete_velmora_job(jobs(), nullptr, "job-1", store_environment(machine));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->cleanup_status, "pending-cleanup");
  fs::remove(jobs_dir() / "index.json");
  fs::remove(journal());
  EXPECT_EQ(listed(), std::set<std::string>{"job-2"});
}

TEST_F(IntegrityTest, AFailedIndexWriteTakesBackTheRecordedCleanup) {
  create(1);
  write_file(jobs_dir() / ".trash", "in the way");
  testing_support::block_index_journal(jobs_dir());
  test::TestEnvironment machine;
  machine.replace_file_with(
      test::replacement_of_fails(jobs_dir() / "index.json", test::temporary_file_taken(jobs_dir() / "index.json.tmp")));
  auto r = delete_job(jobs(), "job-1", store_environment(machine));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(jobs_dir() / "delete_cleanup_tasks.json"));
  machine.replace_file_with({});
  fs::remove(journal());
  EXPECT_EQ(listed(store_environment(machine)), std::set<std::string>{"job-1"});
  EXPECT_TRUE(fs::exists(job_dir("job-1") / "document.json"));  // no retry removed a listed job
}

// A link planted under the jobs folder is never written through: a job folder, translations/
// and .trash each lead to a folder outside, which must stay as it was.
TEST_F(IntegrityTest, NothingIsWrittenOrRemovedThroughALinkUnderTheJobsFolder) {
  const fs::path outside = root_ / "outside";
  auto outside_entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.insert(e.path().lexically_relative(outside));
    return names;
  };

  // The job folder itself a link: a rename would replace document.json outside.
  create(1);
  fs::rename(job_dir("job-1"), outside);
  fs::create_directory_symlink(outside, job_dir("job-1"));
  const std::string document_before = read_file(outside / "document.json");
  const std::set<std::string> before = outside_entries();
  auto renamed = rename_job(jobs(), "job-1", "new name", jobs::machine_store());
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), "项目文件不能是符号链接: " + job_dir("job-1").string());
  std::vector<Segment> segments = read_segments_json(outside / "segments.json", machine_store().tables).value();
  EXPECT_FALSE(save_segments(jobs(), "job-1", segments, jobs::machine_store()).has_value());
  (void)listed();
  EXPECT_EQ(read_file(outside / "document.json"), document_before);
  EXPECT_EQ(outside_entries(), before);

  // A linked trash: the deletion neither moves the folder out nor removes anything there.
  fs::remove(job_dir("job-1"));
  fs::remove_all(outside);
  create(2);
  fs::create_directories(outside / "keep");
  fs::create_directory_symlink(outside, jobs_dir() / ".trash");
  auto deleted = delete_job(jobs(), "job-2", jobs::machine_store());
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(deleted->cleanup_status, "pending-cleanup");
  EXPECT_EQ(outside_entries(), std::set<std::string>{"keep"});
  // A planted task naming a trash entry through the link is not acted on either.
  write_file(jobs_dir() / "delete_cleanup_tasks.json", "[{\"jobId\":\"job-x\",\"path\":\"" +
                                                           (jobs_dir() / ".trash" / "keep").string() +
                                                           "\",\"createdAt\":\"1\",\"lastError\":null}]");
  (void)listed();
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// Each case changes one field of a sound segment list; the save refuses it and stores nothing.
TEST_F(IntegrityTest, HostileSegmentListsAreRefusedBeforeAnythingIsStored) {
  create(1);
  const std::vector<Segment> sound =
      read_segments_json(job_dir("job-1") / "segments.json", machine_store().tables).value();
  ASSERT_FALSE(sound.empty());
  ASSERT_TRUE(save_segments(jobs(), "job-1", sound, jobs::machine_store()).has_value());
  struct Case {
    const char* message;
    std::function<void(std::vector<Segment>&)> change;
  };
  const std::vector<Case> cases{
      {"段落状态无效: hacked", [](auto& s) { s[0].status = "hacked"; }},
      {"段落类型无效: evil", [](auto& s) { s[0].kind = "evil"; }},
      {"段落 id 不安全: ../../etc/passwd", [](auto& s) { s[0].id = "../../etc/passwd"; }},
      {"段落块 id 不安全: a/b", [](auto& s) { s[0].block_id = "a/b"; }},
      {"段落文件 id 不安全: ../x", [](auto& s) { s[0].file_id = "../x"; }},
      {"段落 id 重复: ", [](auto& s) { s.push_back(s[0]); }},
  };
  const std::string stored = read_file(job_dir("job-1") / "segments.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<Segment> hostile = sound;
    c.change(hostile);
    auto r = save_segments(jobs(), "job-1", hostile, jobs::machine_store());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    EXPECT_EQ(read_file(job_dir("job-1") / "segments.json"), stored);
  }

  for (std::string_view name :
       {std::string_view("a\0b", 3), std::string_view("line\nbreak"), std::string_view("\x7f")}) {
    auto r = rename_job(jobs(), "job-1", name, jobs::machine_store());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "项目名不能包含控制字符。");
  }
  EXPECT_TRUE(rename_job(jobs(), "job-1", "报告 (final)", jobs::machine_store()).has_value());
}

TEST_F(IntegrityTest, AJobTheIndexHoldsTwiceIsListedOnce) {
  create(1);
  create(2);
  (void)listed();
  ASSERT_TRUE(fold_index_journal_now(jobs_dir(), machine_store()) || !fs::exists(journal()));
  const VelmoraJobIndex index = read_job_index_file(jobs_dir(), machine_store().tables).value();
  std::string text;
  VelmoraJobIndex twice = index;
  twice.jobs.push_back(index.jobs.back());
  serialize_job_index_pieces(twice, [&](std::string_view piece) { text += piece; });
  write_file(jobs_dir() / "index.json", text);
  EXPECT_EQ(listed(), ids_upto(2));  // listed() fails on a repeated id
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs.size(), 2u);
}

// A new program that finds no recorded listing state (its marks file lost) lists what a full
// reading of the job files gives, though it reads only the files changed since their stamps.
TEST_F(IntegrityTest, AStartWithoutListingMarksListsWhatTheJobFilesSay) {
  // Stamped with the time their files are written, as the commands stamp them.
  for (int n = 1; n <= 3; ++n) {
    const std::string now = platform::process_environment().unix_ms_text();
    ASSERT_TRUE(create_text_job(jobs(), make_text_job(job_id(n), 2, now), "text", machine_store()).has_value());
  }
  // job-2 translated through its translation file (a run writes no stamp into the summary).
  auto ensured = ensure_translation_file(jobs(), "job-2", "file-1", "zh-CN", jobs::machine_store());
  ASSERT_TRUE(ensured.has_value()) << ensured.error();
  std::vector<TranslationSegment> entries = ensured->segments;
  for (TranslationSegment& e : entries) e.status = "done", e.translated_text = "译文";
  ASSERT_TRUE(save_translation_segments(jobs(), "job-2", ensured->translation_file.id, entries, std::nullopt,
                                        jobs::machine_store())
                  .has_value());
  std::map<std::string, VelmoraJobSummary> here;
  // Here every job is read whole: a marks file (empty) is there to start from.
  write_file(jobs_dir() / ".listing-marks", "");
  auto listed_here = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed_here.has_value()) << listed_here.error();
  for (VelmoraJobSummary& s : *listed_here) here[s.id] = std::move(s);
  ASSERT_EQ(here.at("job-2").status, "completed");

  // The folder as another program finds it: copied with its times, no marks file.
  const fs::path copy = root_ / "copy" / "com.velmora.desktop";
  fs::create_directories(copy.parent_path());
  ASSERT_EQ(std::system(("cp -a '" + data_dir_.string() + "' '" + copy.string() + "'").c_str()), 0);
  fs::remove(copy / "jobs" / ".listing-marks");
  // job-3's segments edited after its stamp: read again, not taken from its summary.
  const fs::path edited = copy / "jobs" / "job-3" / "segments.json";
  std::vector<Segment> segments = read_segments_json(edited, machine_store().tables).value();
  for (Segment& s : segments) s.status = "done", s.translated_text = "改";
  ASSERT_TRUE(write_segments_json(edited, segments, machine_store()).has_value());
  fs::last_write_time(edited, fs::file_time_type::clock::now() + std::chrono::hours(1));

  testing_support::TestApp other(copy);
  auto there = list_velmora_jobs(other, nullptr, jobs::machine_store());
  ASSERT_TRUE(there.has_value()) << there.error();
  ASSERT_EQ(there->size(), 3u);
  for (const VelmoraJobSummary& s : *there) {
    SCOPED_TRACE(s.id);
    if (s.id == "job-3") {
      EXPECT_EQ(s.status, "completed");
      EXPECT_EQ(s.completed_segments, s.segment_count);
      continue;
    }
    EXPECT_EQ(s, here.at(s.id));
  }
}

}  // namespace
}  // namespace velmora::jobs
