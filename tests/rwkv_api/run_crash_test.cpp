// Text runs, imports, deletions (also of a job in mid-run) and local data resets killed with
// SIGKILL at random moments and right after the steps they report: every batch a run committed
// and every edit a save acknowledged is still there, every file parses, no job is lost and no
// deleted one comes back, and after the clean-up a start makes no job folder is left that the
// index does not list, nor any leftover.
//
// The child is a fork of this test program. It imports folders, translates them with text runs
// against the loopback stand-in of the RWKV batch service (started here, in the parent), and,
// beside each run, saves edits of entries the run has committed. It reports each commit and
// each acknowledged edit on a pipe, after the fact, and each import, deletion and reset as it
// begins; the parent checks the reports against the files after each kill.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/headless_shell.h"
#include "app/local_data_reset.h"
#include "app/startup_lock.h"
#include "fixtures.h"
#include "rwkv_api/text_run.h"
#include "velmora_jobs/import/project_import.h"
#include "velmora_jobs/store/app_store.h"
#include "velmora_jobs/store/crash_leftovers.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_staging.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "shared/machine_store.h"

namespace velmora::rwkv_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKills = 100;
constexpr int kMaxKills = 400;
constexpr int kParagraphs = 45;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "child: %s\n", what.c_str());
  ::_exit(3);
}

void report(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(5);
}

// A folder of two Markdown files to import, different each round.
fs::path write_source_folder(const fs::path& root, unsigned round) {
  const fs::path folder = root / ("source-" + std::to_string(round));
  fs::create_directories(folder);
  for (int f = 1; f <= 2; ++f) {
    std::ofstream out(folder / ("part-" + std::to_string(f) + ".md"), std::ios::binary);
    for (int p = 1; p <= kParagraphs; ++p) {
      out << "Paragraph " << p << " of part " << f << " in round " << round << ", long enough to be a sentence "
          << std::string(200 + p * 7, 'w') << ".\n\n";
    }
  }
  return folder;
}

// Until killed: import, translate, edit beside the run.
[[noreturn]] void work_forever(const fs::path& root, const fs::path& jobs_dir, const std::string& base_url,
                               unsigned seed, int out, int ready) {
  std::mt19937 random(seed);
  app::HeadlessShell shell;
  RwkvTranslationRunRegistry registry;
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  for (unsigned round = 0;; ++round) {
    // Each child is killed within a few rounds: its seed, not its round, spreads the kinds.
    const unsigned kind = (seed + round) % 7;
    if (kind == 6) {
      report(out, "resetting");
      auto reset = app::clear_velmora_local_data(shell, app::local_data_reset_states(shell.states()));
      if (!reset) give_up(reset.error().message);
      report(out, "reset");
    } else if (auto listed = jobs::read_job_index(jobs_dir, jobs::app_store(shell));
               listed && (kind == 3 || kind == 5) && listed->jobs.size() > 1) {
      const std::string oldest = listed->jobs.back().id;
      report(out, "deleting " + oldest);
      if (auto deleted = jobs::delete_job(jobs_dir, oldest, jobs::app_store(shell)); !deleted) give_up(deleted.error());
      report(out, "deleted " + oldest);
    }
    // The newest job with something left to translate, or a new import.
    std::string job_id;
    auto index = jobs::read_job_index(jobs_dir, jobs::app_store(shell));
    if (!index) give_up(index.error());
    for (const auto& s : index->jobs) {
      auto entries = jobs::load_translation_segments(jobs_dir / s.id, "tr-file-1-zh-cn", jobs::app_store(shell).tables);
      if (!entries) {
        // Imported, but killed before its translation file was made.
        if (auto made = jobs::ensure_translation_file(jobs_dir, s.id, "file-1", "zh-CN", jobs::app_store(shell)); !made)
          give_up(made.error());
        job_id = s.id;
        break;
      }
      for (const auto& e : *entries) {
        if (e.status != "done" && e.status != "edited" && e.status != "skipped") job_id = s.id;
      }
      if (!job_id.empty()) break;
    }
    if (job_id.empty()) {
      report(out, "importing");
      auto bundle = jobs::import_project_from_directory(jobs_dir, write_source_folder(root, seed * 1000 + round),
                                                        jobs::app_store(shell));
      if (!bundle) give_up(bundle.error());
      job_id = bundle->job.id;
      report(out, "job " + job_id);
      if (auto made = jobs::ensure_translation_file(jobs_dir, job_id, "file-1", "zh-CN", jobs::app_store(shell)); !made)
        give_up(made.error());
    }
    // As the page does before every run (a kill inside an earlier ensure may have left the
    // entries without their record).
    auto ensured = jobs::ensure_translation_file(jobs_dir, job_id, "file-1", "zh-CN", jobs::app_store(shell));
    if (!ensured) give_up(ensured.error());
    const auto* entries = &ensured->segments;
    RwkvTranslationRunStartRequest r;
    r.run_id = "run-" + std::to_string(round);
    r.job_id = job_id;
    r.translation_file_id = "tr-file-1-zh-cn";
    for (const auto& e : *entries) {
      if (e.status != "done" && e.status != "edited") r.source_segment_ids.push_back(e.source_segment_id);
    }
    r.base_url = base_url;
    r.endpoint = "/v1/batch/completions";
    r.timeout_ms = 10'000;
    r.target_lang = "zh-CN";
    r.batch_size = 3;

    // Beside the run: report its commits, and save edits of committed entries; now and then
    // delete the job in mid-run.
    std::atomic<bool> ended{false};
    std::atomic<bool> deleted{false};
    const unsigned delete_at = kind == 1 || kind == 4 ? 5 + static_cast<unsigned>(random() % 60) : 0;
    std::thread beside([&] {
      std::set<std::string> reported;
      for (unsigned tick = 0; !ended.load(); ++tick) {
        std::this_thread::sleep_for(1ms);
        if (tick == delete_at && delete_at > 0) {
          report(out, "deleting " + job_id);
          if (auto gone = jobs::delete_job(jobs_dir, job_id, jobs::app_store(shell)); !gone) give_up(gone.error());
          report(out, "deleted " + job_id);
          deleted = true;
          return;
        }
        auto status = registry.status(r.run_id);
        if (!status || !status->segments) continue;
        std::map<std::string, std::string> texts;
        for (const auto& e : *status->segments) texts[e.source_segment_id] = e.translated_text.value_or("");
        for (const std::string& id : status->completed_segment_ids) {
          if (reported.insert(id).second) report(out, "done " + job_id + " " + id + " " + texts[id]);
        }
        if (tick % 3 != 0 || reported.empty()) continue;
        auto it = reported.begin();
        std::advance(it, static_cast<long>(random() % reported.size()));
        const std::string text = "edit-" + std::to_string(round) + "-" + std::to_string(tick);
        auto copy = *status->segments;  // the page's copy, older than the file by now
        for (auto& e : copy) {
          if (e.source_segment_id != *it) continue;
          e.status = "edited";
          e.translated_text = text;
        }
        auto saved = jobs::save_translation_segments(jobs_dir, job_id, "tr-file-1-zh-cn", copy,
                                                     std::vector<std::string>{*it}, jobs::app_store(shell));
        if (!saved) give_up(saved.error());
        report(out, "edit " + job_id + " " + *it + " " + text);
      }
    });
    auto result = start_rwkv_translation_run(shell, registry, r);
    ended = true;
    beside.join();
    // A run whose job was deleted before it began fails to read it; that is its answer.
    if (!result && !deleted) give_up(result.error());
  }
}

// Reads the child's reports into `reports` until it holds `lines` whole lines or says that it
// imports, the pipe ends or `limit` has passed.
void read_reports(int fd, std::string& reports, long lines, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::count(reports.begin(), reports.end(), '\n') < lines && reports.find("importing\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    reports.append(buffer, static_cast<std::size_t>(n));
  }
}

class RunCrash : public test::TempHome {};

TEST_F(RunCrash, RunsAndImportsKilledAtRandomLoseNoCommittedBatchNoSavedEditAndLeaveNoOrphanFolder) {
  auto server = test::start_stand_in();
  server->set_default(peers::RwkvReplyScript{.delay_before_head = 2ms});
  const fs::path jobs_dir = data_dir() / "jobs";
  fs::create_directories(jobs_dir);
  const unsigned seed = static_cast<unsigned>(std::random_device{}()) % 100000;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // (job, entry) -> the status and text the last acknowledged write left.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> expected;
  int kills_during_an_import = 0, kills_with_a_journal = 0, commits = 0, edits = 0, deletions = 0, resets = 0;
  // Jobs the child reported made and not since deleted; those it deleted; those a kill left in doubt.
  std::set<std::string> known, removed, in_doubt;

  // Kills that all missed the imports or the runs' journals would prove nothing. Where the kills
  // land is up to the machine's timing (an import is short, so only a few of them hit one), and
  // a slower build does less between two kills: the kills go on until each kind of work was
  // seen often enough, rather than for a number that one build's speed fills.
  const auto seen_enough = [&] {
    return kills_during_an_import >= 2 && kills_with_a_journal >= 20 && commits >= 50 && edits >= 10 &&
           deletions >= 4 && resets >= 3;
  };
  int round = 0;
  for (; round < kKills || (!seen_enough() && round < kMaxKills); ++round) {
    int ready[2], lines[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(lines), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(lines[0]);
      work_forever(data_dir().parent_path().parent_path(), jobs_dir, server->base_url(), seed + round, lines[1],
                   ready[1]);
    }
    ::close(ready[1]);
    ::close(lines[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::string reports;
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 250000));
    } else {
      // Right after one of its steps, or a little into the next, counted in the steps it
      // reports rather than in time, so that a loaded machine moves the kills no later in its
      // work; and inside every import it begins, the shortest of its steps.
      const long after = static_cast<long>(random() % 12);
      const auto into_next = std::chrono::microseconds(random() % 10000);
      read_reports(lines[0], reports, after, 250ms);
      std::this_thread::sleep_for(into_next);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own (exit " << WEXITSTATUS(status) << ") in round "
                                     << round;

    char buffer[4096];
    for (ssize_t n; (n = ::read(lines[0], buffer, sizeof buffer)) > 0;)
      reports.append(buffer, static_cast<std::size_t>(n));
    ::close(lines[0]);
    std::istringstream in(reports);
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line the kill cut short
      std::istringstream words(line);
      std::string kind, job, id, text;
      words >> kind >> job >> id;
      std::getline(words, text);
      if (!text.empty()) text.erase(0, 1);  // the space after the id
      if (kind == "done") ++commits, expected[{job, id}] = {"done", text};
      if (kind == "edit") ++edits, expected[{job, id}] = {"edited", text};
      // A deletion or reset cut short by the kill may have happened or not: the job is then
      // in doubt, and only the agreement of the list and the disk is checked for it.
      auto forget = [&](const std::string& gone) {
        std::erase_if(expected, [&](const auto& entry) { return entry.first.first == gone; });
        known.erase(gone);
        in_doubt.insert(gone);
      };
      if (kind == "job") known.insert(job);
      if (kind == "deleting") forget(job);
      if (kind == "deleted") ++deletions, in_doubt.erase(job), removed.insert(job);
      if (kind == "resetting") {
        std::set<std::string> all(known);
        for (const auto& entry : expected) all.insert(entry.first.first);
        for (const std::string& k : all) forget(k);
      }
      if (kind == "reset") {
        ++resets;
        removed.insert(in_doubt.begin(), in_doubt.end());
        in_doubt.clear();
      }
    }

    // What the next start finds and cleans.
    bool staging = false, journal = false;
    fs::create_directories(jobs_dir);
    for (const auto& e : fs::recursive_directory_iterator(jobs_dir)) {
      const std::string name = e.path().filename().string();
      staging = staging || name.starts_with(".staging-");
      journal = journal || name.ends_with(".journal");
    }
    kills_during_an_import += staging;
    kills_with_a_journal += journal;
    app::clean_up_interrupted_work(data_dir(), data_dir(), jobs::machine_store());
    fs::create_directories(jobs_dir);
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
      const std::string name = e.path().filename().string();
      ASSERT_FALSE(jobs::is_temporary_leftover_name(name) || name.starts_with(".staging-") ||
                   name.find(".deleting-") != std::string::npos || e.path().parent_path().filename() == ".trash")
          << "left over after the start: " << e.path() << " after kill " << round;
    }

    auto index = jobs::read_job_index(jobs_dir, jobs::machine_store());
    ASSERT_TRUE(index.has_value()) << index.error() << " after kill " << round;
    std::set<std::string> listed;
    for (const auto& s : index->jobs) listed.insert(s.id);
    for (const auto& e : fs::directory_iterator(jobs_dir)) {
      const std::string name = e.path().filename().string();
      if (!e.is_directory() || name == ".trash") continue;
      ASSERT_TRUE(listed.contains(name)) << "orphan folder " << name << " after kill " << round;
    }
    for (const std::string& id : known) ASSERT_TRUE(listed.contains(id)) << id << " lost after kill " << round;
    for (const std::string& id : removed) {
      ASSERT_FALSE(listed.contains(id) || fs::exists(jobs_dir / id)) << id << " came back after kill " << round;
    }
    for (const std::string& id : listed) {
      const fs::path dir = jobs_dir / id;
      ASSERT_TRUE(jobs::read_document_json(dir / "document.json")) << id;
      ASSERT_TRUE(jobs::read_segments_json(dir / "segments.json", jobs::machine_store().tables)) << id;
      auto files = jobs::read_translation_files(dir, jobs::machine_store().tables);
      ASSERT_TRUE(files.has_value()) << files.error();
      for (const auto& f : *files) {
        auto entries = jobs::load_translation_segments(dir, f.id, jobs::machine_store().tables);
        ASSERT_TRUE(entries.has_value()) << entries.error();
        for (const auto& e : *entries) ASSERT_NE(e.status, "translating") << "a run of a killed program";
      }
    }
    for (const auto& [key, want] : expected) {
      auto entries =
          jobs::load_translation_segments(jobs_dir / key.first, "tr-file-1-zh-cn", jobs::machine_store().tables);
      ASSERT_TRUE(entries.has_value()) << entries.error();
      bool found = false;
      for (const auto& e : *entries) {
        if (e.source_segment_id != key.second) continue;
        found = true;
        // A later write acknowledged just before the kill, but not reported, can only be an edit.
        const bool later_edit = e.status == "edited" && e.translated_text.value_or("").starts_with("edit-");
        if (later_edit) continue;
        ASSERT_EQ(e.status, want.first) << key.first << " " << key.second << " after kill " << round;
        ASSERT_EQ(e.translated_text.value_or(""), want.second) << key.first << " " << key.second;
      }
      ASSERT_TRUE(found) << key.second << " lost after kill " << round;
    }
  }
  EXPECT_GE(kills_during_an_import, 2);
  EXPECT_GE(kills_with_a_journal, 20);
  EXPECT_GE(commits, 50);
  EXPECT_GE(edits, 10);
  EXPECT_GE(deletions, 4);
  EXPECT_GE(resets, 3);
  RecordProperty("kills_during_an_import", kills_during_an_import);
  RecordProperty("kills_with_a_journal", kills_with_a_journal);
  RecordProperty("commits", commits);
  RecordProperty("edits", edits);
  RecordProperty("deletions", deletions);
  RecordProperty("resets", resets);
  RecordProperty("kills", round);
}

}  // namespace
}  // namespace velmora::rwkv_api
