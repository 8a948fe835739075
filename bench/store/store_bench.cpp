// bench_store: the job list over 1,000 jobs of 2,000 segments, and one save of 10,000
// translation segments, against writing the same bytes with one write call.
//
// Then the same library with one 500-page PDF job in 4 languages through the commands as the
// program dispatches them (library_bench.cpp), and new programs started on it (start_bench.cpp).
//
//   bench_store [scratch folder]   (default: a new folder under the temporary folder, removed
//                                   at the end; about 2.2 GB while it runs. A given folder is
//                                   kept, and its jobs are reused by the next run)
//   bench_store <kept folder> --start-only   (only the new-program starts, on that library)
//
// Prints the times, the bytes written and the ratio of the save to the one-call baseline
// (measured in the same run, on the same disk).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/headless_shell.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "../bench_timing.h"
#include "shared/machine_store.h"

namespace velmora::bench {
int run_library_bench(app::HeadlessShell& shell, const std::filesystem::path& root,
                      const std::filesystem::path& jobs_dir);
int run_start_bench(const std::filesystem::path& root, const std::filesystem::path& jobs_dir);
}// namespace velmora::bench

namespace {

using namespace velmora;
using namespace velmora::jobs;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr std::size_t kJobs = 1000;
constexpr std::size_t kSegmentsPerJob = 2000;
constexpr std::size_t kSavedSegments = 10000;

// The one store of the bench's direct calls: what a listing caches is there for the next, as
// in the program, and a flush reaches the writes made behind the answers.
const OwnStore& bench_store() {
  static const OwnStore store;
  return store;
}

void write_plain(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

std::string sentence(std::size_t i) {
  return "Paragraph " + std::to_string(i) + " of a long document, with enough words to look like real text.";
}

// One job's records, written directly: building 1,000 jobs through the store would flush
// every file and rewrite a growing index a thousand times.
VelmoraJobSummary write_job(const fs::path& jobs_dir, std::size_t n, std::uint64_t& bytes) {
  std::string id = "job-17000000" + std::to_string(10000 + n) + "-bench";
  std::string doc_id = "document-" + id;
  VelmoraDocument doc;
  doc.id = doc_id;
  doc.filename = "bench.txt";
  doc.format = "txt";
  doc.source_lang = "en";
  doc.target_lang = "zh-CN";
  doc.extraction_status = "done";
  std::vector<Segment> segments;
  segments.reserve(kSegmentsPerJob);
  for (std::size_t i = 1; i <= kSegmentsPerJob; ++i) {
    VelmoraBlock b;
    b.id = doc_id + "-block-" + std::to_string(i);
    b.type = "paragraph";
    b.source_text = sentence(i);
    b.translated_text = b.source_text;
    b.should_translate = true;
    b.order = i;
    b.path = "blocks." + std::to_string(i);
    b.status = "pending";
    Segment s;
    s.id = b.id + "-segment-1";
    s.block_id = b.id;
    s.order = i;
    s.source_text = b.source_text;
    s.source_lang = "en";
    s.target_lang = "zh-CN";
    s.kind = "paragraph";
    s.status = i % 3 == 0 ? "done" : "pending";
    if (s.status == "done") s.translated_text = "第 " + std::to_string(i) + " 段的译文。";
    s.block_order = i;
    s.segment_index_in_block = 1;
    doc.blocks.push_back(std::move(b));
    segments.push_back(std::move(s));
  }
  doc.files.push_back(default_source_file(doc));
  fs::path dir = jobs_dir / id;
  fs::create_directories(dir / "exports");
  std::string text;
  serialize_document(text, doc, json::Style::Pretty);
  write_plain(dir / "document.json", text);
  bytes += text.size();
  text.clear();
  serialize_segments(text, segments, json::Style::Pretty);
  write_plain(dir / "segments.json", text);
  bytes += text.size();
  write_plain(dir / "translation_files.json", "[]");
  write_plain(dir / "translation_revisions.json", "[]");

  VelmoraJobSummary summary;
  summary.id = id;
  summary.filename = "bench.txt";
  summary.format = "txt";
  summary.source_filename = "bench.txt";
  summary.status = "ready";
  summary.created_at = summary.updated_at = std::to_string(1700000000000 + n);
  summary.target_lang = "zh-CN";
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool remove_root = argc < 2;
  // "--start-only" after a kept folder: only the new-program starts, on the library built before.
  if (argc >= 3 && std::string_view(argv[2]) == "--start-only") {
    const fs::path kept = argv[1];
    return bench::run_start_bench(kept, kept / "com.velmora.desktop" / "jobs");
  }
  if (argc >= 2) {
    root = argv[1];
    fs::create_directories(root);
  } else {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-store-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  // The bench's own data folder: the headless shell reads it from XDG_DATA_HOME.
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  app::HeadlessShell app;
  fs::path jobs_dir = root / "com.velmora.desktop" / "jobs";
  fs::create_directories(jobs_dir);

  auto setup = Clock::now();
  std::uint64_t job_bytes = 0;
  if (fs::exists(jobs_dir / "index.json")) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(jobs_dir)) {
      if (e.path().filename() == "document.json" || e.path().filename() == "segments.json") {
        job_bytes += e.file_size();
      }
    }
    std::printf("setup: reusing the jobs of %s, %.0f MB of job files\n", root.c_str(), job_bytes / 1e6);
  } else {
    VelmoraJobIndex index;
    for (std::size_t n = 0; n < kJobs; ++n) upsert_job_summary(index, write_job(jobs_dir, n, job_bytes));
    if (!write_job_index(jobs_dir, index, bench_store())) return 1;
    std::printf("setup: %zu jobs of %zu segments, %.0f MB of job files in %.1f s\n", kJobs, kSegmentsPerJob,
                job_bytes / 1e6, ms_since(setup) / 1000);
  }

  // The listing: cold (nothing of the jobs in memory: the program's first listing), then again
  // with nothing changed, then after one job's translation file changed.
  const fs::path changed_job = jobs_dir / ("job-17000000" + std::to_string(10000 + 500) + "-bench");
  const char* goals[] = {"<= 2000 ms", "<= 100 ms", "<= 150 ms"};
  const char* names[] = {"cold (first of the process)", "nothing changed", "one job changed"};
  for (int run = 0; run < 3; ++run) {
    if (run == 2) {
      auto ensured =
          ensure_translation_file(jobs_dir, changed_job.filename().string(), "file-1", "zh-CN", bench_store());
      if (!ensured) {
        std::fprintf(stderr, "ensure failed: %s\n", ensured.error().c_str());
        return 1;
      }
      auto entries = ensured->segments;
      // Another count than the job has now, so the index really changes.
      const std::size_t now_done = static_cast<std::size_t>(std::count_if(
          entries.begin(), entries.end(), [](const TranslationSegment& e) { return e.status == "done"; }));
      const std::size_t done = now_done % 997 + 1;
      for (auto& e : entries) e.status = "pending", e.translated_text.reset();
      for (std::size_t i = 0; i < entries.size() && i < done; ++i)
        entries[i].status = "done", entries[i].translated_text = "x";
      if (!save_translation_segments(jobs_dir, changed_job.filename().string(), ensured->translation_file.id, entries,
                                     std::nullopt, bench_store()))
        return 1;
    }
    const auto before = fs::last_write_time(jobs_dir / "index.json");
    const fs::path journal = jobs_dir / "index.json.journal";
    const std::uintmax_t journal_before = fs::exists(journal) ? fs::file_size(journal) : 0;
    auto start = Clock::now();
    auto listed = list_velmora_jobs_shared(app, nullptr, bench_store());
    double ms = ms_since(start);
    if (!listed || (*listed)->size() < kJobs) {
      std::fprintf(stderr, "listing failed: %s\n", listed ? "wrong count" : listed.error().c_str());
      return 1;
    }
    // A large index is written behind the answer: the time until it is on disk.
    start = Clock::now();
    flush_all_index_writes(bench_store().tables);
    const double behind_ms = ms_since(start);
    const bool written = fs::last_write_time(jobs_dir / "index.json") != before;
    std::printf("list_velmora_jobs, %s: %.0f ms (goal %s), index.json %s (%ju bytes)", names[run], ms, goals[run],
                written ? "written" : "not written",
                static_cast<std::uintmax_t>(fs::file_size(jobs_dir / "index.json")));
    if (written) std::printf(", on disk %.0f ms after the answer", behind_ms);
    const std::uintmax_t journal_after = fs::exists(journal) ? fs::file_size(journal) : 0;
    if (journal_after != journal_before) {
      std::printf(", %ju bytes added to its journal", static_cast<std::uintmax_t>(journal_after - journal_before));
    }
    std::printf("\n");
  }
  std::printf("(%zu jobs, %.0f MB of job files)\n", kJobs, job_bytes / 1e6);

  // One save of 10,000 translation segments into a job that holds the translation file.
  fs::path save_dir = jobs_dir / "job-1700000009999-save";
  fs::create_directories(save_dir);
  VelmoraTranslationFile record = {"tr-file-1-zh-cn", "file-1", "zh-CN", "untranslated", 0, 0, 0, "1", std::nullopt};
  if (!write_translation_files(save_dir, std::vector<VelmoraTranslationFile>{record}, bench_store())) return 1;
  std::vector<TranslationSegment> saved;
  for (std::size_t i = 1; i <= kSavedSegments; ++i) {
    saved.push_back({"seg-" + std::to_string(i),
                     "第 " + std::to_string(i) + " 段：" + sentence(i),
                     "zh-CN",
                     i % 10 == 0 ? "edited" : "done",
                     std::nullopt,
                     {}});
  }
  std::vector<double> save_ms;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto r = save_translation_segments(jobs_dir, "job-1700000009999-save", "tr-file-1-zh-cn", saved, std::nullopt,
                                       bench_store());
    save_ms.push_back(ms_since(start));
    if (!r) {
      std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::uint64_t save_bytes = fs::file_size(save_dir / "translations" / "tr-file-1-zh-cn.json") +
                             fs::file_size(save_dir / "translation_files.json");

  // Baseline: the same number of bytes with one write call (and, for context, one fsync).
  std::string same(save_bytes, 'x');
  std::vector<double> write_ms;
  std::vector<double> write_sync_ms;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    write_plain(root / "baseline.json", same);
    write_ms.push_back(ms_since(start));
    start = Clock::now();
    int fd = ::open((root / "baseline-sync.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, same.data(), same.size()) != static_cast<ssize_t>(same.size())) return 1;
    ::fsync(fd);
    ::close(fd);
    write_sync_ms.push_back(ms_since(start));
  }
  double save = median(save_ms);
  double one_write = median(write_ms);
  double one_write_sync = median(write_sync_ms);
  std::printf("save_velmora_translation_segments of %zu segments: %.1f ms (median of 5), wrote %ju bytes in 2 files\n",
              kSavedSegments, save, static_cast<std::uintmax_t>(save_bytes));
  std::printf("baseline, the same bytes with one write call: %.2f ms; with one fsync: %.1f ms\n", one_write,
              one_write_sync);
  std::printf("ratio save / one write call: %.1f; save / one write call + fsync: %.2f\n", save / one_write,
              save / one_write_sync);

  int library = bench::run_library_bench(app, root, jobs_dir);
  jobs::flush_all_index_writes(bench_store().tables);
  // New programs on the same folder: this one's lock is not taken (the headless shell takes none).
  if (library == 0) library = bench::run_start_bench(root, jobs_dir);
  if (remove_root) fs::remove_all(root);
  return library;
}
