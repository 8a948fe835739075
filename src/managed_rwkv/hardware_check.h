// hardware_check.h: whether this machine can run a runtime profile.
//
// Only RWKV Lightning profiles are examined: they need an NVIDIA GPU of compute capability 7.5
// or newer, asked of `nvidia-smi` from PATH. Every other kind passes without a look. Nothing is
// cached; each call examines the machine again. The check never fails: every problem is a record
// with `supported` false and the sentence shown to the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "managed_rwkv/runtime_profile.h"
#include "platform/environment.h"
#include "platform/json/record.h"

namespace velmora::managed_rwkv {

struct ManagedRwkvHardwareSupport {
  bool supported = false;
  std::optional<std::string> gpu_name;
  std::optional<std::string> compute_capability;
  std::string message;
};

// One GPU line of the tool's output that could be read.
struct GpuLine {
  std::string name;
  std::string capability;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// The GPU lines of `--query-gpu=name,compute_cap --format=csv,noheader,nounits` output, in
// output order; lines that cannot be read are skipped.
std::vector<GpuLine> parse_gpu_lines(std::string_view output);

// The answer for a tool that ran and exited 0 with this standard output.
ManagedRwkvHardwareSupport judge_gpu_output(std::string_view output);

// How long nvidia-smi may run before it is killed and counts as unreadable.
inline constexpr std::chrono::milliseconds kNvidiaSmiTimeLimit{10'000};

// The tool runs as a child of `env`; still running after `limit`, it is killed and counts as
// unreadable.
ManagedRwkvHardwareSupport check_managed_rwkv_hardware(const ManagedRwkvRuntimeProfile& profile,
                                                       const platform::Environment& env,
                                                       std::chrono::milliseconds limit = kNvidiaSmiTimeLimit);

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvHardwareSupport> {
  using T = velmora::managed_rwkv::ManagedRwkvHardwareSupport;
  static constexpr std::string_view name = "ManagedRwkvHardwareSupport";
  static constexpr auto fields =
      std::make_tuple(required("supported", &T::supported), optional("gpuName", &T::gpu_name),
                      optional("computeCapability", &T::compute_capability), required("message", &T::message));
};
