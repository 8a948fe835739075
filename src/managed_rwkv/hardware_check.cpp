/*
 * Decides whether the machine's GPU meets a profile's needs and words the answer for the user. For
 * the one kind that is examined, nvidia-smi is located and run with a time limit, its output is
 * parsed into GPU lines, and the lines are judged against the minimum capability. Each stage that
 * fails ends the check with its own sentence, so the message tells a missing tool from a failing
 * driver or an empty GPU list.
 */
#include "managed_rwkv/hardware_check.h"

#include <limits>

#include "platform/process.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {

namespace {

constexpr std::string_view kNoDriver = "未检测到 NVIDIA 驱动。RWKV Lightning 需要 NVIDIA GPU，且计算能力不低于 SM75。";
constexpr std::string_view kUnreadable = "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。";
constexpr std::string_view kDriverFailed = "NVIDIA 驱动未能返回 GPU 信息。请更新驱动后重试。";
constexpr std::string_view kNoGpu = "未检测到可用的 NVIDIA CUDA GPU。RWKV Lightning 仅支持 SM75 或更新的 NVIDIA GPU。";

ManagedRwkvHardwareSupport unsupported(std::string_view message) {
  return {false, std::nullopt, std::nullopt, std::string(message)};
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum stays far from its own limit; 4294967295 passes
    // and 4294967296 is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool reaches_sm75(const GpuLine& gpu) { return gpu.major > 7 || (gpu.major == 7 && gpu.minor >= 5); }

}  // namespace

std::vector<GpuLine> parse_gpu_lines(std::string_view output) {
  // The views below point into this string, so it must live until the loop ends; the results copy
  // what they keep.
  const std::string text = unicode::lossy_utf8(output);
  std::vector<GpuLine> gpus;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed is taken whole and leaves `rest` empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    const std::size_t comma = line.find(',');
    if (line.empty() || comma == std::string_view::npos) continue;
    const std::string_view name = unicode::trim(line.substr(0, comma));
    const std::string_view capability = unicode::trim(line.substr(comma + 1));
    const std::size_t dot = capability.find('.');
    // A capability such as [N/A] has no dot, so that GPU is skipped rather than failing the whole
    // list.
    if (dot == std::string_view::npos) continue;
    auto major = read_u32(capability.substr(0, dot));
    // Splits at the first dot: 8.9 gives 8 and 9, while 7.5.1 leaves 5.1 as the minor part, which
    // is not a number, and the line is skipped.
    auto minor = read_u32(capability.substr(dot + 1));
    if (!major || !minor) continue;
    gpus.push_back({std::string(name), std::string(capability), *major, *minor});
  }
  return gpus;
}

ManagedRwkvHardwareSupport judge_gpu_output(std::string_view output) {
  const std::vector<GpuLine> gpus = parse_gpu_lines(output);
  if (gpus.empty()) return unsupported(kNoGpu);
  // The first GPU that qualifies decides, not the strongest. With 6.1 listed before 8.6, the
  // second one is reported, as SM86.
  for (const GpuLine& gpu : gpus) {
    if (!reaches_sm75(gpu)) continue;
    std::string sm;
    for (char c : gpu.capability) {
      if (c != '.') sm += c;
    }
    return {true, gpu.name, gpu.capability, "已检测到 " + gpu.name + "（SM" + sm + "）。"};
  }
  // The list is not empty here and no entry qualified, so the first GPU stands for them all in the
  // message.
  const GpuLine& first = gpus.front();
  return {false, first.name, first.capability,
          "检测到 " + first.name + "（计算能力 " + first.capability +
              "），但 RWKV Lightning 需要 SM75 或更新的 NVIDIA GPU。"};
}

ManagedRwkvHardwareSupport check_managed_rwkv_hardware(const ManagedRwkvRuntimeProfile& profile,
                                                       const platform::Environment& env,
                                                       std::chrono::milliseconds limit) {
  if (profile.kind != ManagedRwkvRuntimeKind::RwkvLightning) {
    return {true, std::nullopt, std::nullopt, std::string(profile.hardware_requirement)};
  }
  if (profile.platform_os != "linux") return unsupported(kNoDriver);
  // A tool that is not on PATH cannot be read: the same answer as a start failure, not the one
  // of a tool that ran and failed.
  std::optional<std::filesystem::path> tool = process::find_in_path("nvidia-smi");
  if (!tool) return unsupported(kUnreadable);
  process::SpawnOptions options;
  options.program = *tool;
  // Leaving out the header and units gives plain "name, 8.9" lines, the form the parser splits.
  options.args = {"--query-gpu=name,compute_cap", "--format=csv,noheader,nounits"};
  auto run = env.run_captured(std::move(options), limit);
  // A run that could not start, was killed at the limit or has no exit status gives no answer from
  // the driver. This test must come first, because the next line reads the status.
  if (!run || run->timed_out || !run->status) return unsupported(kUnreadable);
  if (!run->status->success()) return unsupported(kDriverFailed);
  return judge_gpu_output(run->out);
}

}  // namespace velmora::managed_rwkv
