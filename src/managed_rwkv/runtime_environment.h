// runtime_environment.h: what the managed runtime takes from the machine and tests stand in
// for: the loopback probes, the PowerShell child and the download time limits.
//
// The composition root builds the real one (the defaults) into the runtime registry; a test
// builds its own with its stand-ins. Read only once built, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velmora::managed_rwkv {

struct ManagedRwkvRuntimeProfile;
struct LoopbackProbeSummary;

// Limits of the download clients and the install's child program. The stall limit ends a
// source that sends no byte for that long.
struct DownloadTimeouts {
  std::uint64_t connect_ms = 20'000;
  std::uint64_t head_ms = 15'000;
  std::uint64_t stall_ms = 60'000;
  std::uint32_t max_redirects = 10;
  // The runtime's own device listing ("--list-devices") is killed after this long.
  std::uint64_t device_listing_ms = 30'000;
};

// The probes of both loopback hosts for a profile.
using LoopbackProber = std::function<LoopbackProbeSummary(const ManagedRwkvRuntimeProfile&)>;
// The PowerShell child: argv (program "powershell" first) and the time limit; the captured run
// or the start error.
using PowerShellLauncher = std::function<std::expected<process::CapturedRun, std::string>(
    const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

struct RuntimeEnvironment {
  DownloadTimeouts timeouts{};
  // Empty: the real probes (a blocked loopback cannot be made here, so tests stand in).
  LoopbackProber loopback_prober{};
  // Empty: this platform's own, which has no PowerShell.
  PowerShellLauncher powershell_launcher{};
};

}  // namespace velmora::managed_rwkv
