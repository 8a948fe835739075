// bench_worker_prepare: the engine worker on the development engine (tools/engine-pack).
// Figures: spawn to ready (the start's whole handshake), and a prepare of one window served from
// the worker's memory as a ratio to a fresh prepare of the same window (baseline), with the
// persistent layout cache's disk tier beside them. Everything lives in a temporary home.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/headless_shell.h"
#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/worker_jobs.h"
#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_state.h"
#include "platform/process.h"
#include "pdf_pages/cancel_signal.h"
#include "../bench_timing.h"

namespace fs = std::filesystem;
using namespace velmora;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

// The source tree: the first argument, else the tree this program was built from.
fs::path source_dir(int argc, char** argv) {
  // A relative argument is kept as given, so it is resolved against the folder the bench is
  // started from.
  if (argc > 1) return argv[1];
  return VELMORA_SOURCE_DIR;
}

void write_file(const fs::path& path, const std::string& text) {
  // An ofstream does not create missing folders, so the parent chain has to exist before the file
  // is opened.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Draws eight pages of two text columns. Paragraph tops run from y = 110 to 110 + 5 * 110 = 660,
// so the last box ends at 760, clear of the page number at 815. Run with -c, Python puts the first
// extra argument in sys.argv[1], which is the output path.
constexpr const char* kMakePdf = R"(
import sys, fitz
doc = fitz.open()
for n in range(8):
    page = doc.new_page(width=595, height=842)
    page.insert_textbox(fitz.Rect(72, 60, 523, 90), "Chapter %d: maintenance of the device" % (n + 1), fontsize=16)
    for i in range(6):
        y = 110 + i * 110
        page.insert_textbox(fitz.Rect(72, y, 290, y + 100), "Left paragraph %d explains a step of the procedure in plain words, with enough text to wrap over several lines." % i, fontsize=10)
        page.insert_textbox(fitz.Rect(305, y, 523, y + 100), "Right paragraph %d lists the parts and tools that this step of the procedure needs before it starts." % i, fontsize=10)
    page.insert_text((290, 815), str(n + 1), fontsize=9)
doc.save(sys.argv[1])
)";

}  // namespace

int main(int argc, char** argv) {
  const fs::path kSourceDir = source_dir(argc, argv);
  // The process id keeps benches that run at the same time in separate homes; remove_all then
  // clears what an earlier process with the same id may have left.
  const fs::path home = fs::temp_directory_path() / fmt::format("velmora-bench-worker-{}", ::getpid());
  fs::remove_all(home);
  // Set before the shell exists, because its data folders come from these variables and child
  // processes inherit them. Each folder is named after its variable, which is why the data folder
  // below is spelled home / "XDG_DATA_HOME".
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    ::setenv(var, (home / var).c_str(), 1);
  }
  const fs::path local = home / "XDG_DATA_HOME" / "com.velmora.desktop";
  const auto pack = managed_pdf2zh::pdf2zh_app_paths(local, managed_pdf2zh::platform_pack_profile());
  write_file(pack.pack_dir / "bin" / "pdf2zh", "#!/bin/sh\n");
  write_file(pack.pack_dir / "models" / std::string(managed_pdf2zh::kLayoutModelName), "model");
  for (const char* font : {"SourceHanSansCN-Regular.ttf", "SourceHanSansCN-Bold.ttf", "GoNotoKurrent-Regular.ttf"}) {
    write_file(pack.pack_dir / "assets" / "babeldoc" / "fonts" / font, "font");
  }
  // The model override switches the installed-record check off, so no record is needed.
  ::setenv("VELMORA_DOCLAYOUT_MODEL",
           (pack.pack_dir / "models" / std::string(managed_pdf2zh::kLayoutModelName)).c_str(), 1);
  const fs::path python = pack.pack_dir / "python" / "bin" / "python";
  // The wrapper puts the development engine on the import path. exec replaces the shell with the
  // interpreter, so the spawned process id and its pipes belong to Python itself, and the quoted
  // "$@" passes every argument on unsplit.
  write_file(python, "#!/bin/sh\nPYTHONPATH='" + (kSourceDir / "tools" / "engine-pack").string() +
                         "' exec /usr/bin/python3 \"$@\"\n");
  ::chmod(python.c_str(), 0755);

  const fs::path job = local / "jobs" / "job-1";
  const fs::path source = job / "source.pdf";
  fs::create_directories(job);
  process::SpawnOptions make;
  make.program = "/usr/bin/python3";
  make.args = {"-c", kMakePdf, source.string()};
  auto made = process::run_captured(make, std::chrono::seconds(120));
  // Three layers must hold in this order: the run gave a result, the result carries an exit
  // status, and that status is success.
  if (!made || !made->status || !made->status->success()) {
    fmt::print(stderr, "cannot make the test PDF\n");
    return 1;
  }

  app::HeadlessShell shell;
  auto& state = shell.states().get(managed_pdf2zh::kWorkerState);

  std::vector<double> ready_ms;
  for (int i = 0; i < 3; ++i) {
    // Emptying the slot makes each round start a new worker, and doing it before the clock starts
    // keeps the teardown out of the figure. The lock is a temporary that ends with this statement,
    // so it is not held during the start.
    state.lock_slot().worker().reset();
    auto start = Clock::now();
    auto started = managed_pdf2zh::prewarm_pdf2zh_worker(shell);
    if (!started) {
      fmt::print(stderr, "start failed: {}\n", started.error());
      return 1;
    }
    ready_ms.push_back(ms_since(start));
  }

  int window = 0;
  // Builds a new request on each call because timed_prepare consumes it. Equal arguments give
  // equal requests, which lets the second and third prepare of a round ask for the same window as
  // the first.
  auto request = [&](const std::string& cache_key, const fs::path& cache_dir) {
    json::Value options{json::Object{}};
    options.set("cleanupScratchDir", true);
    options.set("persistentLayoutCacheDir", cache_dir.string());
    options.set("persistentLayoutCacheKey", cache_key);
    options.set("persistentSourceFingerprint", "sha256:bench");
    json::Value r{json::Object{}};
    r.set("file", source.string());
    r.set("outputDir", (job / ".tmp" / "out").string());
    // Four of the eight pages make up the window; the printed figures are per window, not per
    // page.
    r.set("pages", json::Value(json::Array{json::Value(1), json::Value(2), json::Value(3), json::Value(4)}));
    r.set("langIn", "en");
    r.set("langOut", "zh");
    r.set("thread", 1);
    r.set("cacheKey", cache_key);
    r.set("cacheOwnerKey", "job-1");
    r.set("options", std::move(options));
    return r;
  };
  // Returns the elapsed time and the run id, and writes the tier that served the request to *tier.
  // The caller needs the id to compare runs and to dispose of them.
  auto timed_prepare = [&](json::Value r, std::string* tier) {
    // The sender is never used, but it stays in scope until the return, so the receiver's other
    // end lives through the whole prepare.
    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    auto start = Clock::now();
    auto prepared = managed_pdf2zh::worker_prepare_pdf_window(
        shell, std::move(r), [](std::string_view) {}, receiver);
    // Read before the result is looked at, so error handling and copying stay out of the time.
    double ms = ms_since(start);
    if (!prepared) {
      fmt::print(stderr, "prepare failed: {}\n", prepared.error().message);
      std::exit(1);
    }
    *tier = prepared->cache_tier;
    return std::pair{ms, prepared->prepared_run.prepared_run_id};
  };

  std::vector<double> fresh, memory, disk;
  for (int i = 0; i < 5; ++i) {
    // A new key per round, window-1 to window-5, with a cache folder of its own, is what makes the
    // first prepare of every round a miss.
    const std::string key = fmt::format("window-{}", ++window);
    const fs::path cache = job / "pdf-prepare-cache" / "v1" / key;
    std::string tier;
    auto [fresh_ms, run] = timed_prepare(request(key, cache), &tier);
    if (tier != "miss") return 1;
    fresh.push_back(fresh_ms);
    auto [memory_ms, same] = timed_prepare(request(key, cache), &tier);
    // The tier alone does not show which run was returned; the equal id proves it is the one just
    // prepared.
    if (tier != "memory" || same != run) return 1;
    memory.push_back(memory_ms);
    // Drops the run held in memory, so the next prepare of the same key has to fall back to the
    // disk tier. It must come after the memory prepare, which needs that run.
    managed_pdf2zh::worker_dispose_pdf_window(shell, run);
    auto [disk_ms, other] = timed_prepare(request(key, cache), &tier);
    if (tier != "disk") return 1;
    disk.push_back(disk_ms);
    // Disposes of the run restored from disk as well, so prepared runs do not pile up and weigh on
    // later rounds.
    managed_pdf2zh::worker_dispose_pdf_window(shell, other);
  }
  // The worker is stopped before its home is removed below.
  managed_pdf2zh::stop_pdf2zh_worker(shell);

  fmt::print("spawn to ready (median of 3): {:.0f} ms\n", median(ready_ms));
  fmt::print("prepare of 4 pages, median of 5: fresh {:.1f} ms, persistent layout cache {:.1f} ms, memory {:.1f} ms\n",
             median(fresh), median(disk), median(memory));
  // These are ratios of medians, not medians of per-round ratios: a memory median of 2 ms against
  // a fresh one of 40 ms prints 0.050.
  fmt::print("ratio memory/fresh: {:.3f} (baseline: the fresh prepare); disk/fresh: {:.3f}\n",
             median(memory) / median(fresh), median(disk) / median(fresh));
  fs::remove_all(home);
  return 0;
}
