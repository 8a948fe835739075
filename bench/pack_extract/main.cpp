// bench_pack_extract: the engine pack extraction (both passes and every rule) against
// `tar -xzf` of the same archive in the same run. The archive is the development pack padded with
// generated text-like files to about 100 MB in a few thousand files.
//
//   bench_pack_extract [--files N] [--bytes B] [--runs R]
// Prints each figure and the ratio (median ours / median tar); the goal is at most 2.0.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "managed_pdf2zh/install_extract.h"
#include "managed_pdf2zh/pack_paths.h"
#include "platform/process.h"
#include "../bench_timing.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

using bench::median;

// Wall time on a monotonic clock, so work done in a child process such as tar counts too, as does
// any process start.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Builds one archive, then times both extractors on it in every round and compares the medians.
int main(int argc, char** argv) {
  long files = 3000, bytes = 100'000'000, runs = 3;
  // Options come in pairs, and a last flag without a value is ignored: with "--runs 5 --files",
  // runs becomes 5 and files stays 3000.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::atol(argv[i + 1]);
    if (a == "--bytes") bytes = std::atol(argv[i + 1]);
    if (a == "--runs") runs = std::atol(argv[i + 1]);
  }
  // mkdtemp writes the chosen name over the X characters, so it needs this writable string rather
  // than a temporary.
  std::string pattern = (fs::temp_directory_path() / "velmora-bench-pack-XXXXXX").string();
  const fs::path work(::mkdtemp(pattern.data()));
  const fs::path archive = work / "velmora-pdf2zh-linux-x64.tar.gz";
  const fs::path tools = fs::path(VELMORA_SOURCE_DIR) / "tools" / "engine-pack";

  process::SpawnOptions make;
  make.program = "/usr/bin/python3";
  make.args = {(tools / "make_pack.py").string(),
               "--sources",
               (tools / "pdf2zh").string(),
               "--capabilities",
               (tools / "engine-capabilities.json").string(),
               "--out",
               archive.string(),
               "--pad-files",
               std::to_string(files),
               "--pad-bytes",
               std::to_string(bytes)};
  // Two kinds of failure meet here: a run that gave no result carries its own error text, while a
  // script that ran and exited badly is explained by its captured stderr.
  auto made = process::run_captured(make, std::nullopt);
  if (!made || !made->status || !made->status->success()) {
    std::fprintf(stderr, "cannot build the archive: %s\n", made ? made->err.c_str() : made.error().c_str());
    return 1;
  }
  std::printf("archive: %s", made->out.c_str());

  // The limits come from the platform's pack profile, so a larger --bytes or --files must still
  // fit them or the extraction is refused.
  const managed_pdf2zh::ArchiveExtractionLimits limits =
      managed_pdf2zh::extraction_limits_for(managed_pdf2zh::platform_pack_profile());
  std::vector<double> ours, tar;
  for (long r = 0; r < runs; ++r) {
    // Each side gets its own new, empty folder per round, created before the clock starts, so
    // neither overwrites files from an earlier run.
    const fs::path a = work / ("ours-" + std::to_string(r));
    const fs::path b = work / ("tar-" + std::to_string(r));
    fs::create_directories(a);
    fs::create_directories(b);
    // The extractor requires a cancel flag; nothing sets this one, so each extraction runs to its
    // end or to an error.
    std::atomic<bool> cancel{false};
    bool ok = true;
    ours.push_back(seconds([&] {
      auto stats = managed_pdf2zh::extract_pdf2zh_archive(archive, a, archive.filename().string(), limits, cancel);
      if (!stats) {
        std::fprintf(stderr, "extraction failed: %s\n", stats.error().c_str());
        ok = false;
      } else if (r == 0) {
        std::printf("extracted: %llu files, %llu bytes\n", static_cast<unsigned long long>(stats->file_count),
                    static_cast<unsigned long long>(stats->unpacked_size_bytes));
      }
    }));
    // A failed extraction stops the benchmark, since its short time would distort the median.
    if (!ok) return 1;
    process::SpawnOptions untar;
    untar.program = "tar";
    untar.args = {"-xzf", archive.string(), "-C", b.string()};
    tar.push_back(seconds([&] { (void)process::run_captured(untar, std::nullopt); }));
    std::printf("run %ld: ours %.3f s, tar -xzf %.3f s\n", r + 1, ours.back(), tar.back());
    // Deleting happens outside both timed spans and keeps at most one pair of unpacked trees on
    // disk.
    fs::remove_all(a);
    fs::remove_all(b);
  }
  // Below 1 means ours is faster. With medians of 2.4 s for ours and 1.6 s for tar the ratio is
  // 1.5, within the goal.
  const double ratio = median(ours) / median(tar);
  std::printf("median: ours %.3f s, tar -xzf %.3f s, ratio %.2f (goal <= 2.0)\n", median(ours), median(tar), ratio);
  fs::remove_all(work);
  return 0;
}
