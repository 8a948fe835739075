// bench_text_run: one text run of 10,000 segments at batch size 100 against an instantly
// answering stand-in of the RWKV batch translation service, and as the baseline the same HTTP
// exchanges made by a plain libcurl loop (same bodies, same headers, a fresh connection each, as
// the run makes them) in the same process. Prints the run's wall time, the bytes it wrote, and
// the ratio run / baseline. Runs in a temporary home; touches nothing else.
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/headless_shell.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "rwkv_api/lightning_protocol.h"
#include "rwkv_api/run_registry.h"
#include "rwkv_api/text_run.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"
#include "shared/machine_store.h"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by write_job and measure, so main sets it before each measure call; a change between
// writing the job and building the request would make the ids of the two disagree.
std::size_t kSegments = 10'000;  // set per measurement
constexpr std::size_t kBatchSize = 100;
constexpr std::string_view kEndpoint = "/v1/batch/completions";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bytes this process handed to write(2) and friends so far (sockets use send(2) and do not count).
std::uint64_t written_chars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file holds pairs of a name and a number, such as "rchar: 10" then "wchar: 20", so each
  // pass reads one pair. If the file cannot be opened the loop never runs and the result is 0,
  // which makes a difference of two readings 0 as well.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::string segment_text(std::size_t i) {
  return "Segment " + std::to_string(i) + " of the benchmark document, a sentence of ordinary length.";
}

// Lays down the records a run starts from: the source segments, one pending translation entry for
// each, and the translation file's record. The ids "job-bench", "tr-file-1-zh-cn" and
// "block-N-segment-1" are repeated by hand in measure, so a change here must be made there too.
void write_job(const fs::path& jobs_dir) {
  const fs::path job_dir = jobs_dir / "job-bench";
  fs::create_directories(job_dir);
  std::vector<jobs::Segment> segments;
  std::vector<jobs::TranslationSegment> entries;
  segments.reserve(kSegments);
  entries.reserve(kSegments);
  for (std::size_t i = 1; i <= kSegments; ++i) {
    jobs::Segment s;
    s.id = "block-" + std::to_string(i) + "-segment-1";
    s.block_id = "block-" + std::to_string(i);
    s.order = i;
    s.source_text = segment_text(i);
    s.target_lang = "zh-CN";
    s.kind = "paragraph";
    s.status = "pending";
    jobs::TranslationSegment t;
    // Copied while s still holds its id; s is moved into the list below.
    t.source_segment_id = s.id;
    t.target_lang = "zh-CN";
    t.status = "pending";
    segments.push_back(std::move(s));
    entries.push_back(std::move(t));
  }
  if (!jobs::write_segments_json(job_dir / "segments.json", segments, jobs::machine_store()) ||
      !jobs::write_translation_segments(job_dir, "tr-file-1-zh-cn", entries, jobs::machine_store())) {
    std::fprintf(stderr, "cannot write the job\n");
    std::exit(1);
  }
  // Built from the same entries that were just written, so the record and the segment file
  // describe the same state.
  const std::vector<jobs::VelmoraTranslationFile> files = {
      jobs::build_translation_file_record("file-1", "zh-CN", entries, platform::process_environment())};
  if (!jobs::write_translation_files(job_dir, files, jobs::machine_store())) std::exit(1);
}

// libcurl may deliver a reply in several pieces, so each is appended. Returning any other count
// than the one received would make libcurl abort the transfer.
std::size_t append_reply(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The baseline: the run's HTTP exchanges, nothing else.
double plain_curl_loop(const std::string& url, const std::vector<std::string>& bodies) {
  const auto start = Clock::now();
  for (const std::string& body : bodies) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "X-Internal-Token: tok");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: */*");
    // A header name with nothing after the colon removes that header. Otherwise libcurl may send
    // "Expect: 100-continue" with a larger body and wait for the server's go-ahead, which would
    // add idle time to the baseline.
    headers = curl_slist_append(headers, "Expect:");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer and does not copy the body, so the body must stay unchanged until
    // the transfer ends. The explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_reply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to this list during the transfer, so it is freed only after
    // curl_easy_perform has returned.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // One failed exchange ends the program, since a baseline with missing work would look too fast
    // and spoil the ratio.
    if (rc != CURLE_OK || status != 200 || reply.empty()) {
      std::fprintf(stderr, "baseline request failed\n");
      std::exit(1);
    }
  }
  return ms(Clock::now() - start);
}

// One run over kSegments segments and its baseline; returns the application's own time per
// batch: the run's wall time minus the same exchanges made by a plain libcurl loop, per request.
double measure(app::HeadlessShell& shell, peers::RwkvBatchServer& server, const fs::path& jobs_dir) {
  write_job(jobs_dir);
  // The server is shared by both measurements and its count runs on, so this marks where the
  // requests of this run begin. It is also the index of the run's first body in the recorded list.
  const std::size_t first_request = server.request_count();

  rwkv_api::RwkvTranslationRunStartRequest request;
  request.run_id = "bench";
  request.job_id = "job-bench";
  request.translation_file_id = "tr-file-1-zh-cn";
  for (std::size_t i = 1; i <= kSegments; ++i)
    request.source_segment_ids.push_back("block-" + std::to_string(i) + "-segment-1");
  request.base_url = server.base_url();
  request.endpoint = std::string(kEndpoint);
  request.internal_token = "tok";
  request.timeout_ms = 60'000;
  request.target_lang = "zh-CN";
  request.batch_size = kBatchSize;

  rwkv_api::RwkvTranslationRunRegistry registry;
  // Read after write_job, so the set-up's writes are not counted as the run's. The counter covers
  // the whole process, not just this thread.
  const std::uint64_t chars_before = written_chars();
  const auto run_start = Clock::now();
  auto result = rwkv_api::start_rwkv_translation_run(shell, registry, request);
  const double run_ms = ms(Clock::now() - run_start);
  const std::uint64_t run_bytes = written_chars() - chars_before;
  if (!result || result->state != rwkv_api::RwkvTranslationRunState::Completed ||
      result->completed_segment_ids.size() != kSegments) {
    std::fprintf(stderr, "the run did not complete: %s\n", result ? result->message.c_str() : result.error().c_str());
    std::exit(1);
  }
  // Taken before the baseline, which posts to the same server and would raise the count.
  const std::size_t requests = server.request_count() - first_request;

  // The same bodies the run sent, in the same order.
  std::vector<std::string> bodies;
  // A copy made before the baseline starts, so the baseline's own requests are not in it.
  const auto recorded = server.requests();
  for (std::size_t i = first_request; i < recorded.size(); ++i) bodies.push_back(recorded[i].body);
  const std::string url = rwkv_api::build_api_url(request.base_url, request.endpoint);
  const std::uint64_t baseline_chars_before = written_chars();
  const double baseline_ms = plain_curl_loop(url, bodies);
  const std::uint64_t baseline_bytes = written_chars() - baseline_chars_before;

  const auto segment_file = jobs_dir / "job-bench" / "translations" / "tr-file-1-zh-cn.json";
  std::printf("text run: %zu segments, batch size %zu, %zu requests\n", kSegments, kBatchSize, requests);
  std::printf("  run wall time        %10.1f ms\n", run_ms);
  std::printf("  bytes written        %10.1f MiB (%llu bytes; final segment file %llu bytes, %.1f times its size)\n",
              static_cast<double>(run_bytes) / (1024.0 * 1024.0), static_cast<unsigned long long>(run_bytes),
              static_cast<unsigned long long>(fs::file_size(segment_file)),
              static_cast<double>(run_bytes) / static_cast<double>(fs::file_size(segment_file)));
  std::printf("baseline (plain libcurl loop, same %zu exchanges, no app):\n", bodies.size());
  std::printf("  wall time            %10.1f ms (bytes written %llu)\n", baseline_ms,
              static_cast<unsigned long long>(baseline_bytes));
  std::printf("ratio run / baseline   %10.2f\n", run_ms / baseline_ms);

  // With a run of 500 ms, a baseline of 200 ms and 100 requests this gives 3 ms per batch. It goes
  // negative if the baseline was the slower of the two.
  const double own = (run_ms - baseline_ms) / static_cast<double>(requests);
  std::printf("  own time per batch   %10.2f ms\n", own);
  return own;
}

}  // namespace

int main() {
  // The process id keeps benches running at the same time apart; a folder left under the same id
  // is cleared first.
  const fs::path home = fs::temp_directory_path() / ("velmora-bench-text-run-" + std::to_string(::getpid()));
  fs::remove_all(home);
  // Each folder is named after its variable, which is why the jobs path below contains
  // "XDG_DATA_HOME". The variables are set before the shell is created, so that it finds the
  // temporary folders.
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    fs::create_directories(home / var);
    ::setenv(var, (home / var).c_str(), 1);
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("VELMORA_RWKV_IO_DEBUG");
  ::unsetenv("VELMORA_RWKV_PERF_DEBUG");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto server = peers::RwkvBatchServer::start();
  if (!server) {
    std::fprintf(stderr, "stand-in: %s\n", server.error().c_str());
    return 1;
  }
  const fs::path jobs_dir = home / "XDG_DATA_HOME" / "com.velmora.desktop" / "jobs";
  app::HeadlessShell shell;
  double own_per_batch[2] = {0, 0};
  const std::size_t sizes[2] = {10'000, 50'000};
  for (int m = 0; m < 2; ++m) {
    kSegments = sizes[m];
    // The second measurement starts without the first one's job, so its files cannot affect the
    // larger run.
    fs::remove_all(jobs_dir);
    own_per_batch[m] = measure(shell, **server, jobs_dir);
  }
  // The ratio shows whether the cost of a batch grows with the size of the job: 4 ms and then 5 ms
  // gives 1.25, within the goal, though the second job is five times as large.
  std::printf(
      "own time per batch: %.2f ms at 10,000 segments (goal <= 10 ms), %.2f ms at 50,000 (ratio %.2f, goal <= 1.5)\n",
      own_per_batch[0], own_per_batch[1], own_per_batch[1] / own_per_batch[0]);

  (*server)->stop();
  fs::remove_all(home);
  return 0;
}
