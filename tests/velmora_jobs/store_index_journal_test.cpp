// The index's journal: a change of the job list is one line beside index.json, readers fold it
// over the file, the fold writes it into the file; a kill between an append and the fold, or
// inside the fold, loses no acknowledged job and brings back no deleted one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "forked_worker.h"
#include "store_test_support.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/record_files.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::kill_and_reap;
using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::start_forked_worker;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

std::vector<std::string> ids_of(const VelmoraJobIndex& index) {
  std::vector<std::string> ids;
  for (const VelmoraJobSummary& s : index.jobs) ids.push_back(s.id);
  return ids;
}

class IndexJournalTest : public StoreTest {
 protected:
  fs::path index_file() const { return jobs_dir() / "index.json"; }
  fs::path journal() const { return jobs_dir() / "index.json.journal"; }
  // What another process would read: nothing this process keeps in memory.
  std::vector<std::string> ids_on_disk() const {
    auto index = read_job_index_file(jobs_dir(), machine_store().tables);
    EXPECT_TRUE(index.has_value()) << index.error();
    return index ? ids_of(*index) : std::vector<std::string>{};
  }
};

TEST_F(IndexJournalTest, ChangesAreLinesBesideTheFileAndTheFoldWritesThemIn) {
  ASSERT_TRUE(save_job_summary(jobs(), make_text_job("job-a", 2, "1700000000001").job, machine_store()));
  const std::string file_before = read_file(index_file());
  ASSERT_TRUE(save_job_summary(jobs(), make_text_job("job-b", 3, "1700000000003").job, machine_store()));
  ASSERT_TRUE(save_job_summary(jobs(), make_text_job("job-c", 1, "1700000000002").job, machine_store()));
  VelmoraJobSummary renamed = make_text_job("job-a", 2, "1700000000004").job;
  renamed.filename = "renamed.txt";
  ASSERT_TRUE(save_job_summary(jobs(), renamed, machine_store()));
  auto deleted = delete_job(jobs(), "job-c", jobs::machine_store());
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(deleted->cleanup_status, "no-cache");

  // The file is as the first save left it; the journal holds one line per change.
  EXPECT_EQ(read_file(index_file()), file_before);
  std::vector<char> kinds;
  std::istringstream lines(read_file(journal()));
  for (std::string line; std::getline(lines, line);) kinds.push_back(line.at(0));
  EXPECT_EQ(kinds, (std::vector<char>{'P', 'P', 'P', 'R'}));
  const std::vector<std::string> expected{"job-a", "job-b"};
  EXPECT_EQ(ids_on_disk(), expected);
  EXPECT_EQ(ids_of(read_job_index(jobs_dir(), machine_store()).value()), expected);
  EXPECT_EQ(read_job_index_file(jobs_dir(), machine_store().tables)->jobs[0].filename, "renamed.txt");

  // The fold writes the same list into the file and leaves no journal.
  const VelmoraJobIndex folded = read_job_index_file(jobs_dir(), machine_store().tables).value();
  const std::string journal_text = read_file(journal());
  ASSERT_TRUE(fold_index_journal_now(jobs_dir(), machine_store()));
  EXPECT_FALSE(fs::exists(journal()));
  std::string text;
  serialize_job_index(text, folded);
  EXPECT_EQ(read_file(index_file()), text);
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value(), folded);
  EXPECT_FALSE(fold_index_journal_now(jobs_dir(), machine_store()));  // nothing left to fold
  // Killed between the file's replacement and the journal's drop: the lines fold over the new
  // file to the same list (job-c stays deleted).
  write_file(journal(), journal_text);
  EXPECT_EQ(read_job_index_file(jobs_dir(), machine_store().tables).value(), folded);
  ASSERT_TRUE(fold_index_journal_now(jobs_dir(), machine_store()));
  EXPECT_EQ(read_file(index_file()), text);

  // A listing that changes nothing appends nothing.
  ASSERT_TRUE(list_velmora_jobs(app(), nullptr, jobs::machine_store()).has_value());
  ASSERT_TRUE(list_velmora_jobs(app(), nullptr, jobs::machine_store()).has_value());
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(IndexJournalTest, ATornLastLineIsNoPartOfTheIndexAndTheNextAppendCutsItOff) {
  ASSERT_TRUE(save_job_summary(jobs(), make_text_job("job-a", 1, "1700000000001").job, machine_store()));
  ASSERT_TRUE(save_job_summary(jobs(), make_text_job("job-b", 1, "1700000000002").job, machine_store()));
  // A kill in the middle of the removal of job-a.
  { std::ofstream(journal(), std::ios::app) << "R [\"job-a\""; }
  EXPECT_EQ(ids_on_disk(), (std::vector<std::string>{"job-b", "job-a"}));
  ASSERT_TRUE(save_job_summary(jobs(), make_text_job("job-c", 1, "1700000000003").job, machine_store()));
  EXPECT_EQ(ids_on_disk(), (std::vector<std::string>{"job-c", "job-b", "job-a"}));
  EXPECT_EQ(read_file(journal()).find("R ["), std::string::npos);
}

// The job folders are the truth when the file is lost or unreadable: a journal over it names
// jobs that may be gone (job-b was deleted, its line is still in the journal) and is not folded.
TEST_F(IndexJournalTest, AJournalWhoseFileIsLostOrCorruptIsSetAsideAndTheIndexRebuilt) {
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt" : "lost");
    fs::remove_all(jobs_dir());
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-a", 2, "1700000000001"), "a", machine_store()));
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-b", 3, "1700000000002"), "b", machine_store()));
    ASSERT_TRUE(fs::exists(journal()));
    const std::string journal_text = read_file(journal());
    fs::remove_all(job_dir("job-b"));
    if (corrupt) write_file(index_file(), "{\n  \"schemaVersion\": 1,\n  \"jobs\": [");
    else fs::remove(index_file());

    auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "job-a");
    EXPECT_FALSE(fs::exists(journal()));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(jobs_dir())) {
      if (e.path().filename().string().starts_with("index.json.journal.corrupt-")) aside.push_back(read_file(e.path()));
    }
    EXPECT_EQ(aside, corrupt ? std::vector<std::string>{journal_text} : std::vector<std::string>{});
    // Later changes go on from the rebuilt list (job-a's time is now that of its files).
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-c", 1, "1700000000003"), "c", machine_store()));
    EXPECT_EQ(ids_on_disk(), (std::vector<std::string>{"job-a", "job-c"}));
  }
}

// The child saves and deletes summaries in a loop and folds the journal now and then; it notes
// each operation before ("s"/"d") and after ("S"/"D") in a log the parent reads after the kill.
[[noreturn]] void change_forever(const fs::path& jobs_dir, const fs::path& log_path, int first, unsigned seed,
                                 int ready) {
  std::mt19937 random(seed);
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) ::_exit(4);
  auto note = [&](char op, const std::string& id) {
    const std::string line = std::string(1, op) + " " + id + "\n";
    if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  };
  auto index = read_job_index(jobs_dir, machine_store());
  if (!index) ::_exit(3);
  std::vector<std::string> listed = ids_of(*index);
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  for (int n = first;; ++n) {
    const std::string id = "job-k-" + std::to_string(n);
    note('s', id);
    // Summaries of some size, so a fold takes long enough to be killed inside.
    if (!save_job_summary(jobs_dir, make_text_job(id, 20 + random() % 60, std::to_string(1700000000000 + n)).job,
                          machine_store())) {
      ::_exit(3);
    }
    note('S', id);
    listed.push_back(id);
    if (listed.size() > 12 || random() % 3 == 0) {
      const std::size_t at = random() % listed.size();
      const std::string gone = listed[at];
      note('d', gone);
      if (!delete_job(jobs_dir, gone, jobs::machine_store())) ::_exit(3);
      note('D', gone);
      listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (random() % 4 == 0) (void)fold_index_journal_now(jobs_dir, machine_store());
  }
}

TEST_F(IndexJournalTest, KilledBetweenAppendsAndInsideFoldsLosesNoAcknowledgedChange) {
  ASSERT_TRUE(save_job_summary(jobs(), make_text_job("job-first", 1, "1600000000000").job, machine_store()));
  const fs::path log = root_ / "ops.log";
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::map<std::string, bool> expected{{"job-first", true}};  // id -> listed
  std::size_t log_read = 0;
  int next = 0;
  int kills_inside_a_fold = 0;

  for (int round = 0; round < 60; ++round) {
    pid_t child = start_forked_worker([&](int ready) { change_forever(jobs(), log, next, seed + round, ready); });
    ASSERT_GT(child, 0);
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    } else {
      // Inside a fold: as soon as the new file's temporary sibling shows.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool seen = false;
      while (!seen && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (fs::directory_iterator it(jobs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (name.starts_with("index.json.") && name.ends_with(".tmp")) seen = true;
        }
      }
      kills_inside_a_fold += seen ? 1 : 0;
    }
    ASSERT_TRUE(WIFSIGNALED(kill_and_reap(child))) << "the writer failed on its own in round " << round;

    // The operation begun and not acknowledged may have happened or not.
    const std::string text = read_file(log);
    std::optional<std::pair<char, std::string>> open;
    std::size_t at = log_read;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const char op = text[at];
      const std::string id = text.substr(at + 2, end - at - 2);
      if (op == 's' || op == 'd') open = std::pair{op, id};
      else open.reset();
      if (op == 'S') expected[id] = true;
      if (op == 'D') expected[id] = false;
      if (op == 's') next = std::max(next, std::stoi(id.substr(6)) + 1);
    }
    log_read = at;

    auto index = read_job_index_file(jobs_dir(), machine_store().tables);
    ASSERT_TRUE(index.has_value()) << index.error() << " after kill " << round;
    std::map<std::string, bool> listed;
    for (const auto& [id, _] : expected) listed[id] = false;
    for (const VelmoraJobSummary& s : index->jobs) listed[s.id] = true;
    const std::vector<std::string> ids = ids_of(*index);
    ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a job listed twice";
    if (open) expected[open->second] = listed[open->second];
    ASSERT_EQ(listed, expected) << "after kill " << round;
    // The leftovers of a killed write, as the start sweeps them.
    for (const auto& e : fs::directory_iterator(jobs_dir())) {
      if (e.path().extension() == ".tmp") fs::remove(e.path());
    }
  }
  EXPECT_GT(kills_inside_a_fold, 0);
}

}  // namespace
}  // namespace velmora::jobs
