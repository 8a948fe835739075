// A writer killed at any moment leaves every job file whole: the old record or the new one.
// The child is a fork of this test program that saves segments, translation segments and
// summaries in a loop until it is killed with SIGKILL at a random moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "forked_worker.h"
#include "store_test_support.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/segments.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::kill_and_reap;
using testing_support::make_text_job;
using testing_support::start_forked_worker;
using testing_support::StoreTest;
namespace fs = std::filesystem;

constexpr int kJobs = 3;
constexpr int kKills = 220;
// The kills run in shards, each its own process and home, so that they run side by side.
constexpr int kShards = 4;
constexpr int kKillsPerShard = kKills / kShards;

std::string job_id(int k) { return "job-crash-" + std::to_string(k); }

// Runs in the child until killed; exits with 3 when an operation fails, which a whole set of
// files never causes.
// Writes one byte to `ready` when it starts writing.
[[noreturn]] void write_forever(const fs::path& jobs_dir, unsigned seed, int ready) {
  std::mt19937 random(seed);
  std::vector<VelmoraJobBundle> jobs;
  for (int k = 0; k < kJobs; ++k) jobs.push_back(make_text_job(job_id(k), 40));
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  for (unsigned round = 0;; ++round) {
    int k = static_cast<int>(random() % kJobs);
    std::vector<Segment> segments = jobs[k].segments;
    for (Segment& s : segments) {
      s.status = random() % 2 ? "done" : "pending";
      s.translated_text = "译文 " + std::to_string(round) + std::string(random() % 400, 'x');
    }
    if (!save_segments(jobs_dir, job_id(k), segments, jobs::machine_store())) ::_exit(3);
    std::vector<TranslationSegment> entries;
    for (const Segment& s : segments) entries.push_back({s.id, s.translated_text, "de", s.status, std::nullopt, {}});
    if (!save_translation_segments(jobs_dir, job_id(k), "tr-file-1-de", entries, std::nullopt, jobs::machine_store()))
      ::_exit(3);
    VelmoraJobSummary extra = make_text_job("job-extra-" + std::to_string(round % 5), 0).job;
    if (!save_job_summary(jobs_dir, extra, machine_store())) ::_exit(3);
  }
}

// Every record file of the job folders and the jobs folder parses; returns the first that does not.
std::string first_unreadable(const fs::path& jobs_dir) {
  if (auto index = read_job_index(jobs_dir, machine_store()); !index) return index.error();
  for (int k = 0; k < kJobs; ++k) {
    fs::path dir = jobs_dir / job_id(k);
    if (auto r = read_document_json(dir / "document.json"); !r) return r.error();
    if (auto r = read_segments_json(dir / "segments.json", machine_store().tables); !r) return r.error();
    if (auto r = read_translation_revisions(dir); !r) return r.error();
    auto files = read_translation_files(dir, machine_store().tables);
    if (!files) return files.error();
    if (files->size() != 1) return "translation files lost in " + dir.string();
    for (const fs::directory_entry& e : fs::directory_iterator(dir / "translations")) {
      if (e.path().extension() != ".json") continue;  // a killed write's temporary file
      if (auto r = read_translation_segments_json(e.path(), machine_store().tables); !r) return r.error();
    }
  }
  return {};
}

// Removes the temporary files a killed write left; their number tells that kills landed
// inside writes.
int sweep_temporary_files(const fs::path& jobs_dir) {
  int found = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(jobs_dir)) {
    if (e.path().extension() == ".tmp") {
      ++found;
      fs::remove(e.path());
    }
  }
  return found;
}

// Returns once a temporary sibling of segments.json or index.json exists (or after `limit`).
void wait_for_a_write(const fs::path& jobs_dir, std::chrono::seconds limit) {
  std::vector<fs::path> watched{jobs_dir};
  for (int k = 0; k < kJobs; ++k) watched.push_back(jobs_dir / job_id(k));
  auto is_watched_temporary = [](const fs::path& p) {
    std::string name = p.filename().string();
    return p.extension() == ".tmp" && (name.starts_with("index.json.") || name.starts_with("segments.json."));
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const fs::path& folder : watched) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_watched_temporary(it->path())) return;
      }
    }
  }
}

class KilledWriters : public StoreTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Shards, KilledWriters, ::testing::Range(0, kShards));

TEST_P(KilledWriters, WritersKilledAtRandomMomentsLeaveEveryFileWholeAndEveryJobListed) {
  for (int k = 0; k < kJobs; ++k) {
    ASSERT_TRUE(create_text_job(jobs(), make_text_job(job_id(k), 40, "170000000000" + std::to_string(k)), "x",
                                machine_store()));
    ASSERT_TRUE(ensure_translation_file(jobs(), job_id(k), "file-1", "de", jobs::machine_store()).has_value());
  }
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto started = std::chrono::steady_clock::now();
  int kills_inside_a_write = 0;

  for (int kill_round = GetParam() * kKillsPerShard; kill_round < (GetParam() + 1) * kKillsPerShard; ++kill_round) {
    pid_t child = start_forked_worker([&](int ready) { write_forever(jobs(), seed + kill_round, ready); });
    ASSERT_GT(child, 0);
    if (kill_round % 2 == 0) {
      // At a random moment: each cycle writes five files, each flushed to disk.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    } else {
      // Inside a write, however fast the disk: as soon as a temporary file shows.
      wait_for_a_write(jobs_dir(), std::chrono::seconds(5));
    }
    const int status = kill_and_reap(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own (exit " << WEXITSTATUS(status) << ") in round "
                                     << kill_round;

    std::string bad = first_unreadable(jobs_dir());
    ASSERT_EQ(bad, "") << "after kill " << kill_round;
    if (sweep_temporary_files(jobs_dir()) > 0) ++kills_inside_a_write;
    if (kill_round % 20 == 0) {
      auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
      ASSERT_TRUE(listed.has_value()) << listed.error();
      for (int k = 0; k < kJobs; ++k) {
        bool found = false;
        for (const auto& s : *listed) found = found || s.id == job_id(k);
        ASSERT_TRUE(found) << job_id(k) << " vanished after kill " << kill_round;
      }
    }
  }
  auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_GE(listed->size(), static_cast<std::size_t>(kJobs));
  // Half the kills aim at a write in progress; a test whose kills all missed them would prove
  // nothing.
  EXPECT_GE(kills_inside_a_write * 4, kKillsPerShard);
  RecordProperty("kills_inside_a_write", kills_inside_a_write);
  RecordProperty(
      "seconds",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace
}  // namespace velmora::jobs
