// Imports are built aside and renamed into place just before their index entry is written: a
// PDF import's records hold nothing of the folder it was built in, and imports killed with
// SIGKILL at any moment leave, after the clean-up of the next start, only listed job folders,
// each of them whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "app/startup_lock.h"
#include "forked_worker.h"
#include "pdf_pages/pdf_test_support.h"
#include "store_test_support.h"
#include "pdf_pages/source_state.h"
#include "velmora_jobs/import/document_import.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_staging.h"
#include "velmora_jobs/store/record_files.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::StoreTest;

constexpr int kKills = 200;
// The kills run in shards, each its own process and home, so that they run side by side.
constexpr int kShards = 4;
constexpr int kKillsPerShard = kKills / kShards;

// The names of the folders in the jobs folder, the trash aside.
std::set<std::string> folder_names(const fs::path& jobs_dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(jobs_dir)) {
    if (e.is_directory() && e.path().filename() != ".trash") names.insert(e.path().filename().string());
  }
  return names;
}

class ImportStaging : public StoreTest {};

TEST_F(ImportStaging, PdfImportRecordsNameOnlyTheFinalFolder) {
  const fs::path source = root_ / "import" / "Field Guide.pdf";
  pdf_pages::testing_support::write_pdf(source, 2);
  auto bundle =
      import_document_from_path(app(), jobs(), source, pdf_pages::testing_support::pdf_hooks(), jobs::machine_store());
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string id = bundle->job.id;

  EXPECT_EQ(folder_names(jobs_dir()), std::set<std::string>{id});
  const fs::path dir = job_dir(id);
  EXPECT_FALSE(fs::exists(dir / std::string(kImportMarkerName)));
  EXPECT_EQ(read_file(dir / "source.pdf"), read_file(source));
  // No record or diagnostic written during the build may keep the staging name.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() == ".pdf") continue;
    EXPECT_EQ(read_file(e.path()).find(std::string(kStagingPrefix)), std::string::npos) << e.path();
  }
  auto record = pdf_pages::load_pdf_source_metadata(dir);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->page_count, 2u);
  EXPECT_EQ((*record)->original_path, source.string());

  auto loaded = load_velmora_job(app(), nullptr, id, jobs::machine_store());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->job.format, "pdf");
  EXPECT_EQ(loaded->document.filename, "Field Guide.pdf");
}

// Runs in the child until killed: imports PDFs and text files one after the other. Exits with 3
// when an import fails, which a kill of an earlier child never causes after the clean-up.
[[noreturn]] void import_forever(const commands::AppHandle& app, const fs::path& jobs_dir, const fs::path& sources,
                                 int ready) {
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  for (unsigned round = 0;; ++round) {
    const fs::path path = sources / (round % 3 == 2 ? "notes.md" : "book.pdf");
    auto bundle =
        import_document_from_path(app, jobs_dir, path, pdf_pages::testing_support::pdf_hooks(), jobs::machine_store());
    if (!bundle) {
      std::fprintf(stderr, "child: %s\n", bundle.error().c_str());
      ::_exit(3);
    }
  }
}

// Returns once a staging folder shows in the jobs folder (or after `limit`).
void wait_for_a_staging_folder(const fs::path& jobs_dir, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(kStagingPrefix)) return;
    }
  }
}

class KilledImports : public ImportStaging, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Shards, KilledImports, ::testing::Range(0, kShards));

TEST_P(KilledImports, ImportsKilledAtRandomLeaveNoOrphanFolderAfterTheNextStart) {
  const fs::path sources = root_ / "import";
  // Large enough that the copy and the fingerprint take a while.
  pdf_pages::testing_support::write_pdf(sources / "book.pdf", 3, 1 << 20);
  const std::string pdf_bytes = read_file(sources / "book.pdf");
  std::string markdown;
  for (int p = 1; p <= 400; ++p) markdown += "Paragraph " + std::to_string(p) + " is a sentence of its own.\n\n";
  testing_support::write_file(sources / "notes.md", markdown);
  const fs::path jobs_root = jobs();

  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int kills_inside_an_import = 0;

  for (int round = GetParam() * kKillsPerShard; round < (GetParam() + 1) * kKillsPerShard; ++round) {
    pid_t child =
        testing_support::start_forked_worker([&](int ready) { import_forever(app(), jobs_root, sources, ready); });
    ASSERT_GT(child, 0);
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    } else {
      // Inside a build, then a little later, so the kills land on every step of it, the rename
      // and the index entry included.
      wait_for_a_staging_folder(jobs_root, std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    const int status = testing_support::kill_and_reap(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the importer failed on its own (exit " << WEXITSTATUS(status) << ") in round "
                                     << round;

    bool unfinished = false;
    for (const fs::directory_entry& e : fs::directory_iterator(jobs_root)) {
      const std::string name = e.path().filename().string();
      unfinished = unfinished || name.starts_with(kStagingPrefix) || fs::exists(e.path() / kImportMarkerName);
    }
    kills_inside_an_import += unfinished;

    app::clean_up_interrupted_work(data_dir_, data_dir_, machine_store());

    auto index = read_job_index(jobs_root, machine_store());
    ASSERT_TRUE(index.has_value()) << index.error() << " after kill " << round;
    std::set<std::string> listed;
    for (const VelmoraJobSummary& s : index->jobs) listed.insert(s.id);
    for (const std::string& name : folder_names(jobs_root)) {
      ASSERT_TRUE(listed.contains(name)) << "orphan folder " << name << " after kill " << round;
      ASSERT_FALSE(fs::exists(jobs_root / name / kImportMarkerName)) << name << " after kill " << round;
    }
    for (const VelmoraJobSummary& s : index->jobs) {
      const fs::path dir = jobs_root / s.id;
      ASSERT_TRUE(fs::is_directory(dir)) << s.id << " listed without its folder after kill " << round;
      ASSERT_TRUE(read_document_json(dir / "document.json")) << s.id;
      ASSERT_TRUE(read_segments_json(dir / "segments.json", machine_store().tables)) << s.id;
      if (s.format == "pdf") {
        ASSERT_EQ(read_file(dir / "source.pdf"), pdf_bytes) << s.id << " after kill " << round;
        auto record = pdf_pages::load_pdf_source_metadata(dir);
        ASSERT_TRUE(record && *record) << s.id << " after kill " << round;
      } else {
        ASSERT_EQ(read_file(dir / "source.md"), markdown) << s.id << " after kill " << round;
      }
    }
    // Each round starts empty, so the jobs of many rounds do not pile up on disk.
    for (const fs::directory_entry& e : fs::directory_iterator(jobs_root)) fs::remove_all(e.path());
  }
  // Kills that all missed the imports would prove nothing.
  EXPECT_GE(kills_inside_an_import * 4, kKillsPerShard);
  RecordProperty("kills_inside_an_import", kills_inside_an_import);
}

}  // namespace
}  // namespace velmora::jobs
