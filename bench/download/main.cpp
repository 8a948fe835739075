// bench_download: a 512 MiB model download from the download-host stand-in (run as its own
// program, so this process measures only the client), through the install's one-source download
// (HEAD, streamed GET, SHA-256 of every chunk as it arrives, the .part file, progress ticks).
// Baseline, in the same run: `curl -s -o FILE URL` followed by `sha256sum FILE`. Prints both wall
// times, the ratio baseline / ours (goal >= 0.9) and this process's peak memory after a 64 MiB
// and after the 512 MiB download (flat: the file is never held in memory). Runs in a temporary
// folder; touches nothing else. Arguments: [MiB] (default 512).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/headless_shell.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/model_download.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

fs::path server_program() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "tests" / "peers" / "download_server";
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct Served {
  process::Child child;
  std::string base;
  std::string digest;
};

// Our download of `name` into `part`; the wall time, or a negative value on failure.
double ours(const Served& served, const std::string& name, std::uint64_t size, const fs::path& part) {
  fs::remove(part);
  app::HeadlessShell shell;
  managed_rwkv::InstallRegistry registry;
  managed_rwkv::ModelDownloadContext ctx;
  ctx.part_path = part;
  ctx.expected_size = size;
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.app = &shell;
  ctx.registry = &registry;
  const auto start = Clock::now();
  const auto out = managed_rwkv::download_model_from_mirror(ctx, served.base + "/files/" + name);
  const std::string digest = sha256::to_hex(ctx.hasher.finish());
  const double took = seconds(Clock::now() - start);
  if (out.kind != managed_rwkv::MirrorOutcome::Kind::Succeeded || digest != served.digest) {
    std::fprintf(stderr, "bench_download: our download failed: %s\n", out.error.c_str());
    return -1;
  }
  return took;
}

double baseline(const Served& served, const std::string& name, const fs::path& file) {
  fs::remove(file);
  const auto start = Clock::now();
  process::SpawnOptions curl;
  curl.program = "curl";
  curl.args = {"-s", "-o", file.string(), served.base + "/files/" + name};
  auto fetched = process::run_captured(curl, std::nullopt);
  if (!fetched || !fetched->status || !fetched->status->success()) return -1;
  process::SpawnOptions sum;
  sum.program = "sha256sum";
  sum.args = {file.string()};
  auto summed = process::run_captured(sum, std::nullopt);
  const double took = seconds(Clock::now() - start);
  if (!summed || !summed->out.starts_with(served.digest)) return -1;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const std::uint64_t size = mib << 20;
  const std::uint64_t small = std::min<std::uint64_t>(64, mib) << 20;
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  process::SpawnOptions options;
  options.program = server_program();
  options.args = {"small=@" + std::to_string(small), "big=@" + std::to_string(size)};
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  auto child = process::spawn(options);
  if (!child) {
    std::fprintf(stderr, "bench_download: %s\n", child.error().c_str());
    return 1;
  }
  Served small_served{{}, read_line(child->stdout_fd()), ""};
  const std::string small_line = read_line(child->stdout_fd());
  const std::string big_line = read_line(child->stdout_fd());
  small_served.digest = small_line.substr(small_line.rfind(' ') + 1);
  Served big_served{{}, small_served.base, big_line.substr(big_line.rfind(' ') + 1)};

  const double warm = ours(small_served, "small", small, dir / "small.part");
  const long rss_small = peak_rss_kib();
  double best_ours = 1e9;
  double best_curl = 1e9;
  for (int round = 0; round < 2; ++round) {
    const double o = ours(big_served, "big", size, dir / "big.part");
    const double c = baseline(big_served, "big", dir / "curl.bin");
    if (o < 0 || c < 0) {
      std::fprintf(stderr, "bench_download: a download failed (ours %.3f, curl %.3f)\n", o, c);
      child->close_stdin();
      (void)child->kill_and_wait();
      fs::remove_all(dir);
      return 1;
    }
    best_ours = std::min(best_ours, o);
    best_curl = std::min(best_curl, c);
  }
  const long rss_big = peak_rss_kib();
  child->close_stdin();
  (void)child->wait();
  fs::remove_all(dir);

  std::printf("download %llu MiB from the loopback stand-in (best of 2)\n", static_cast<unsigned long long>(mib));
  std::printf("  ours (HEAD + GET + SHA-256 + .part): %.3f s  (%.0f MiB/s)\n", best_ours,
              static_cast<double>(mib) / best_ours);
  std::printf("  baseline curl -o + sha256sum:        %.3f s  (%.0f MiB/s)\n", best_curl,
              static_cast<double>(mib) / best_curl);
  std::printf("  ratio baseline / ours: %.2f (goal >= 0.9)\n", best_curl / best_ours);
  std::printf("  peak memory: %ld KiB after %llu MiB (warm-up %.3f s), %ld KiB after %llu MiB\n", rss_small,
              static_cast<unsigned long long>(small >> 20), warm, rss_big, static_cast<unsigned long long>(mib));
  return 0;
}
