// bench_runtime_start: how long the start command takes to report a runtime healthy, against
// the runtime's own ready time measured in the same run.
//
// The stand-in sidecar (tests/peers/sidecar, installed as the llama.cpp runtime in a temporary
// home) answers its health path with 503 for a set loading time (3000 ms by default, the first
// argument). The baseline starts the same stand-in directly and polls its health path every
// 5 ms, which finds the moment it is ready within a few ms. The start command polls at its
// fixed timing (150 ms, then every 250 ms). Prints the median of a few runs of each and the
// overhead (goal: at most 300 ms).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/headless_shell.h"
#include "managed_rwkv/lifecycle_commands.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/sidecar_cleanup.h"
#include "managed_rwkv/sidecar_launch.h"
#include "platform/app_dirs.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "../bench_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using bench::Clock;
using bench::median;
using bench::ms_since;

// The stand-in started by hand, its health path polled every 5 ms until it answers 200.
std::optional<double> direct_ready_ms(const fs::path& sidecar, const fs::path& model) {
  const std::uint16_t port = *managed_rwkv::allocate_loopback_port();
  const auto& profile = managed_rwkv::default_runtime_profile();
  std::vector<std::string> argv =
      managed_rwkv::build_sidecar_command_line(profile, sidecar, std::nullopt, model, port, std::nullopt, 16384, 16);
  process::SpawnOptions options;
  options.program = sidecar;
  options.args.assign(argv.begin() + 1, argv.end());
  auto client = http::Client::create({.timeout_ms = 2000, .use_environment_proxy = false});
  const auto start = Clock::now();
  auto child = process::spawn(options);
  if (!child || !client) return std::nullopt;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  std::optional<double> ready;
  while (ms_since(start) < 30'000) {
    auto reply = client->send({.method = "GET", .url = url});
    if (reply && reply->status() == 200) {
      ready = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)child->kill_and_wait();
  return ready;
}

}  // namespace

int main(int argc, char** argv) {
  const char* loading = argc > 1 ? argv[1] : "3000";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path root = fs::temp_directory_path() / ("velmora-bench-runtime-start-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("VELMORA_SIDECAR_LOADING_MS", loading, 1);

  auto program_dir = app_dirs::resource_dir();
  const fs::path stand_in = program_dir ? program_dir->parent_path() / "tests" / "peers" / "sidecar" : fs::path();
  if (!fs::is_regular_file(stand_in)) {
    std::fprintf(stderr, "bench_runtime_start: build the stand-in first (%s)\n", stand_in.c_str());
    return 1;
  }
  int code = 0;
  {
    app::HeadlessShell shell;
    const auto& profile = managed_rwkv::default_runtime_profile();
    const managed_rwkv::ManagedRwkvPaths paths = *managed_rwkv::resolve_managed_rwkv_paths(shell, profile);
    fs::create_directories(*paths.runtime_dir);
    fs::copy_file(stand_in, *paths.sidecar, fs::copy_options::overwrite_existing);
    fs::create_directories(paths.model_dir);
    std::ofstream(paths.model_file) << "stand-in model\n";

    std::vector<double> ours, baseline;
    for (int i = 0; i < runs; ++i) {
      if (auto direct = direct_ready_ms(*paths.sidecar, paths.model_file)) baseline.push_back(*direct);
      const auto start = Clock::now();
      auto started = managed_rwkv::start_managed_rwkv_runtime(
          shell, shell.states().get(managed_rwkv::kRuntimeRegistryState), std::nullopt);
      const double elapsed = ms_since(start);
      if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        code = 1;
        break;
      }
      ours.push_back(elapsed);
      (void)managed_rwkv::stop_managed_rwkv_runtime(shell, shell.states().get(managed_rwkv::kRuntimeRegistryState),
                                                    std::nullopt);
    }
    if (code == 0 && !ours.empty() && !baseline.empty()) {
      const double a = median(ours), b = median(baseline);
      std::printf("stand-in loading time       %s ms\n", loading);
      std::printf("baseline: ready (5 ms poll) %.1f ms (median of %zu)\n", b, baseline.size());
      std::printf("start command to healthy    %.1f ms (median of %zu)\n", a, ours.size());
      std::printf("overhead                    %.1f ms (goal <= 300 ms), ratio %.3f\n", a - b, a / b);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
