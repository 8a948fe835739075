// sidecar_launch.h: starting the runtime server of an installed profile and waiting until its
// health path answers.
//
// The launch stops a registered runtime, kills stale copies of this profile's runtime, picks a
// free loopback port, starts the sidecar with its output appended to the runtime log, registers
// it, and polls the health path; a llama.cpp runtime whose Vulkan back end failed is started
// once more on the CPU. A health answer counts only when the port's listening socket is held by
// the runtime's own process group: the port is free only when it is chosen, and another program
// that binds it first would otherwise receive the user's text. Only the log lines written by the failed attempt itself
// decide that, so an old failure left in the log never triggers a relaunch. The registry lock is held from the start
// through the spawn and registration, during the health wait only for each round's exit check, and again from the end
// of the wait until the launch returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managed_rwkv/runtime_profile.h"
#include "managed_rwkv/runtime_registry.h"
#include "platform/environment.h"

namespace velmora::managed_rwkv {

struct SidecarLaunchInputs {
  std::filesystem::path sidecar;
  std::filesystem::path model;
  std::optional<std::filesystem::path> tokenizer;
  std::filesystem::path runtime_log;
  std::optional<std::filesystem::path> metallib_source;
  // The pack's folder, where the stale clean-up also looks for leftovers.
  std::optional<std::filesystem::path> runtime_dir;
};

// The health wait's timing; its limit is the environment's Wait::runtime_health.
struct HealthWaitTiming {
  std::chrono::milliseconds first_delay{150};
  std::chrono::milliseconds poll_pause{250};
  std::chrono::milliseconds request_timeout{2000};
  std::chrono::seconds limit{45};
};

[[nodiscard]] std::expected<ManagedRwkvStartResult, std::string> launch_managed_sidecar(
    ManagedRwkvRuntimeRegistry& registry, const ManagedRwkvRuntimeProfile& profile, const SidecarLaunchInputs& inputs,
    const platform::Environment& env);

// The argument vector of the profile's runtime kind, the program path first. With an override
// the llama.cpp line gets "--gpu-layers" <override> "--device" "none".
std::vector<std::string> build_sidecar_command_line(const ManagedRwkvRuntimeProfile& profile,
                                                    const std::filesystem::path& sidecar,
                                                    const std::optional<std::filesystem::path>& tokenizer,
                                                    const std::filesystem::path& model, std::uint16_t port,
                                                    const std::optional<std::string>& gpu_layers,
                                                    std::uint64_t ctx_size, std::uint64_t parallel);

// A TCP port that was free on 127.0.0.1 a moment ago, or the system's error.
[[nodiscard]] std::expected<std::uint16_t, std::string> allocate_loopback_port();

// The lines of the log's last 8192 bytes, in file order (none when the file does not exist).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_runtime_log_tail(
    const std::filesystem::path& path);

// Splits lossy UTF-8 text into lines at "\n", one "\r" before it removed; no empty last line.
std::vector<std::string> split_log_lines(std::string_view bytes);

// Whether a log line shows that the Vulkan back end failed.
bool has_vulkan_marker(std::string_view line);

}  // namespace velmora::managed_rwkv
