// A start of a new program on a large library: velmora-invoke started afresh on the data
// folder each time (its lock, the start-up clean-up, the listing), against the same start on an
// empty data folder in the same run. Goals, on top of that empty start: the first listing of
// the 1,000-job library with its PDF job <= 400 ms, the same with no recorded listing state
// (the marks file lost) <= 2 s; a library of 5,000 small jobs: first listing <= 500 ms, a later
// one in the same program <= 100 ms. The floors: a plain read of index.json with a stat of
// every job folder, and writing the first listing's answer (its summaries carry every block id).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/huge_pages.h"
#include "platform/json/writer.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/record_files.h"

#include "../bench_timing.h"
#include "shared/machine_store.h"

namespace velmora::bench {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path invoke_program() {
  const char* dir = std::getenv("VELMORA_BINARY_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : VELMORA_BINARY_DIR) / "velmora-invoke";
}

// One new program on the data folder under `data_home`, sending `listings` listings; the wall
// time from its start to its exit, or a negative time when it failed.
double program_ms(const fs::path& data_home, int listings) {
  std::string input;
  for (int i = 0; i < listings; ++i) input += "{\"cmd\":\"list_velmora_jobs\"}\\n";
  const std::string command = "printf '" + input + "' | env XDG_DATA_HOME=" + quoted(data_home) + " " +
                              quoted(invoke_program()) + " > /dev/null 2>&1";
  auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double ms = ms_since(start);
  return status == 0 ? ms : -1;
}

double median_of(int runs, const std::function<double()>& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) v.push_back(f());
  return median(v);
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// 5,000 jobs of two short paragraphs, written directly once (reused by the next run).
bool make_small_library(const fs::path& jobs_dir) {
  if (fs::exists(jobs_dir / "index.json")) return true;
  fs::create_directories(jobs_dir);
  jobs::VelmoraJobIndex index;
  for (int n = 0; n < 5000; ++n) {
    const std::string id = "job-17000" + std::to_string(10000000 + n) + "-small";
    jobs::VelmoraDocument doc;
    doc.id = "document-" + id;
    doc.filename = "small.txt";
    doc.format = "txt";
    doc.source_lang = "en";
    doc.target_lang = "zh-CN";
    doc.extraction_status = "done";
    std::vector<jobs::Segment> segments;
    for (std::uint64_t i = 1; i <= 2; ++i) {
      jobs::VelmoraBlock b;
      b.id = doc.id + "-block-" + std::to_string(i);
      b.type = "paragraph";
      b.source_text = "A short paragraph.";
      b.should_translate = true;
      b.order = i;
      b.status = "pending";
      jobs::Segment s;
      s.id = b.id + "-segment-1";
      s.block_id = b.id;
      s.order = i;
      s.source_text = b.source_text;
      s.target_lang = "zh-CN";
      s.kind = "paragraph";
      s.status = "pending";
      s.segment_index_in_block = 1;
      doc.blocks.push_back(std::move(b));
      segments.push_back(std::move(s));
    }
    doc.files.push_back(jobs::default_source_file(doc));
    const fs::path dir = jobs_dir / id;
    fs::create_directories(dir);
    if (!jobs::write_document_json(dir / "document.json", doc, jobs::machine_store()) ||
        !jobs::write_segments_json(dir / "segments.json", segments, jobs::machine_store()))
      return false;
    jobs::VelmoraJobSummary summary;
    summary.id = id;
    summary.filename = summary.source_filename = "small.txt";
    summary.format = "txt";
    summary.status = "ready";
    summary.created_at = summary.updated_at = std::to_string(1700000000000 + n);
    summary.target_lang = "zh-CN";
    jobs::upsert_job_summary(index, std::move(summary));
  }
  if (!jobs::write_job_index(jobs_dir, index, jobs::machine_store())) return false;
  jobs::flush_all_index_writes(jobs::machine_store().tables);
  return true;
}

// The floor of a first listing: index.json read whole and one stat of each job folder. The read
// is the program's own (the file mapped from the page cache): on this kind of machine a plain
// read() into fresh memory costs several times as much, all of it in page set-up.
double plain_read_ms(const fs::path& jobs_dir) {
  return median_of(3, [&] {
    auto start = Clock::now();
    auto text = jobs::read_json_file_text(jobs_dir / "index.json");
    if (!text) std::fprintf(stderr, "%s\n", text.error().c_str());
    struct stat st {};
    for (const auto& e : fs::directory_iterator(jobs_dir)) (void)::stat(e.path().c_str(), &st);
    return ms_since(start);
  });
}

// The floor of a later listing: one stat of each job folder, which a change must show.
double folders_stat_ms(const fs::path& jobs_dir) {
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(jobs_dir)) folders.push_back(e.path());
  return median_of(3, [&] {
    auto start = Clock::now();
    struct stat st {};
    for (const fs::path& f : folders) (void)::stat(f.c_str(), &st);
    return ms_since(start);
  });
}

// The floor of the answer itself: the listed summaries written compactly.
double answer_ms(const fs::path& jobs_dir, std::size_t* bytes) {
  auto index = jobs::read_job_index_file(jobs_dir, jobs::machine_store().tables);
  if (!index) return -1;
  return median_of(3, [&] {
    auto start = Clock::now();
    std::string out;
    huge_pages::reserve(out, fs::file_size(jobs_dir / "index.json"));  // written once, not grown by doubling
    jobs::serialize_job_summaries(out, index->jobs);
    *bytes = out.size();
    return ms_since(start);
  });
}

}  // namespace

// The setup writes the text jobs' files directly, with summaries stamped in 2023: a library
// built by the commands has every job's files written right after its summary's updatedAt.
// Their times are set so once (a later run finds them set).
void stamp_like_the_commands(const fs::path& jobs_dir) {
  auto index = jobs::read_job_index_file(jobs_dir, jobs::machine_store().tables);
  if (!index) return;
  int stamped = 0;
  for (const jobs::VelmoraJobSummary& s : index->jobs) {
    if (s.updated_at.empty() || s.updated_at.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto at =
        fs::file_time_type::clock::time_point{} +
        std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::milliseconds(std::stoll(s.updated_at)) +
                                                                 (fs::file_time_type::clock::now().time_since_epoch() -
                                                                  std::chrono::system_clock::now().time_since_epoch()));
    for (const char* name : {"document.json", "segments.json"}) {
      std::error_code ec;
      const fs::path file = jobs_dir / s.id / name;
      if (fs::last_write_time(file, ec) > at + std::chrono::seconds(2) && !ec) {
        fs::last_write_time(file, at, ec);
        if (!ec) ++stamped;
      }
    }
  }
  if (stamped > 0) std::printf("set the times of %d job files to their summaries' updatedAt\n", stamped);
}

int run_start_bench(const fs::path& root, const fs::path& jobs_dir) {
  stamp_like_the_commands(jobs_dir);
  const fs::path empty_home = root / "empty-start";
  fs::create_directories(empty_home);
  const fs::path library_home = jobs_dir.parent_path().parent_path();
  std::printf("\na new program each time (velmora-invoke: lock, start-up clean-up, listing), load %.1f\n",
              load_average());
  // Warm the page cache and settle the library (its marks, a fold, the PDF repair record).
  if (program_ms(library_home, 1) < 0 || program_ms(empty_home, 1) < 0) {
    std::fprintf(stderr, "velmora-invoke failed\n");
    return 1;
  }
  const double empty = median_of(5, [&] { return program_ms(empty_home, 1); });
  std::printf("baseline, a start and one listing on an empty data folder: %.0f ms (median of 5)\n", empty);

  std::size_t answer_bytes = 0;
  const double answer = answer_ms(jobs_dir, &answer_bytes);
  const double plain = plain_read_ms(jobs_dir);
  const double first = median_of(3, [&] { return program_ms(library_home, 1); }) - empty;
  std::printf(
      "1,000 jobs and the PDF job: first listing %.0f ms above the empty start (median of 3, goal <= 400 ms); "
      "floors: index.json read and folders stat'ed %.0f ms, the answer's %.0f MB written %.0f ms; load %.1f\n",
      first, plain, answer_bytes / 1e6, answer, load_average());
  const double unmarked = median_of(3,
                                    [&] {
                                      fs::remove(jobs_dir / ".listing-marks");
                                      return program_ms(library_home, 1);
                                    }) -
                          empty;
  std::printf(
      "the same with no recorded listing state (.listing-marks removed before each): %.0f ms (goal <= 2000 ms); "
      "same floors, load %.1f\n",
      unmarked, load_average());
  (void)program_ms(library_home, 1);  // its marks back for the next run

  const fs::path small_home = root / "small-library";
  const fs::path small_jobs = small_home / "com.velmora.desktop" / "jobs";
  auto built = Clock::now();
  if (!make_small_library(small_jobs)) return 1;
  std::printf("5,000 small jobs ready in %.0f ms\n", ms_since(built));
  (void)program_ms(small_home, 1);
  const double small_first = median_of(3, [&] { return program_ms(small_home, 1); }) - empty;
  const double small_two = median_of(3, [&] { return program_ms(small_home, 2); }) - empty;
  std::printf(
      "5,000 small jobs: first listing %.0f ms above the empty start (goal <= 500 ms; floor: index.json read and "
      "folders stat'ed %.0f ms), a later one %.0f ms (goal <= 100 ms; floor: folders stat'ed %.1f ms); baseline "
      "%.0f ms, load %.1f\n",
      small_first, plain_read_ms(small_jobs), small_two - small_first, folders_stat_ms(small_jobs), empty,
      load_average());
  return 0;
}

}  // namespace velmora::bench
