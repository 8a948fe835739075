/*
 * Tests how GPU support is decided, in two layers. A table feeds text straight to
 * judge_gpu_output; the HardwareCheck tests then call check_managed_rwkv_hardware, which for a
 * Lightning profile runs the nvidia-smi that PATH leads to, here the fixture's fake. The three
 * ways to fail there, a bad exit code, a missing tool and a hang, share two messages, since a hang
 * is reported like a missing tool.
 */
#include <gtest/gtest.h>

#include "managed_rwkv/hardware_check.h"
#include "managed_rwkv/lifecycle_fixture.h"
#include "platform/json/writer.h"

namespace velmora::managed_rwkv {
namespace {

constexpr std::string_view kNoGpu = "未检测到可用的 NVIDIA CUDA GPU。RWKV Lightning 仅支持 SM75 或更新的 NVIDIA GPU。";

TEST(GpuOutput, IsJudgedByTheFirstGpuThatReachesSm75) {
  struct Case {
    const char* name;
    std::string output;
    bool supported;
    std::optional<std::string> gpu;
    std::optional<std::string> capability;
    std::string message;
  };
  // The first GPU at 7.5 or above wins, not the strongest: RTX A2000 at 8.6 is chosen although
  // H100 at 9.0 follows. The SM number is the capability text without its full stop, so 10.0 gives
  // SM100 and +8.+6 gives SM+8+6. A line that cannot be read as a name and major.minor counts as
  // no GPU, which leaves both optionals empty.
  const Case cases[] = {
      {"one qualifying GPU", "NVIDIA GeForce RTX 3060, 8.6\n", true, "NVIDIA GeForce RTX 3060", "8.6",
       "已检测到 NVIDIA GeForce RTX 3060（SM86）。"},
      {"too old", "Tesla P4, 6.1\n", false, "Tesla P4", "6.1",
       "检测到 Tesla P4（计算能力 6.1），但 RWKV Lightning 需要 SM75 或更新的 NVIDIA GPU。"},
      {"second qualifies", "Tesla P4, 6.1\nRTX A2000, 8.6\n", true, "RTX A2000", "8.6", "已检测到 RTX A2000（SM86）。"},
      {"first qualifies", "RTX A2000, 8.6\nTesla P4, 6.1\nH100, 9.0\n", true, "RTX A2000", "8.6",
       "已检测到 RTX A2000（SM86）。"},
      {"7.5 is enough", "T4, 7.5", true, "T4", "7.5", "已检测到 T4（SM75）。"},
      {"7.4 is not", "X, 7.4", false, "X", "7.4",
       "检测到 X（计算能力 7.4），但 RWKV Lightning 需要 SM75 或更新的 NVIDIA GPU。"},
      {"two-digit major", "B200, 10.0\n", true, "B200", "10.0", "已检测到 B200（SM100）。"},
      {"spaces and CRLF", "  RTX 4090 ,  8.9  \r\n", true, "RTX 4090", "8.9", "已检测到 RTX 4090（SM89）。"},
      {"plus sign", "G, +8.+6\n", true, "G", "+8.+6", "已检测到 G（SM+8+6）。"},
      {"N/A capability", "Some GPU, [N/A]\n", false, std::nullopt, std::nullopt, std::string(kNoGpu)},
      {"no comma", "Some GPU 8.6\n", false, std::nullopt, std::nullopt, std::string(kNoGpu)},
      {"second full stop", "G, 7.5.1\n", false, std::nullopt, std::nullopt, std::string(kNoGpu)},
      {"sign only", "G, -.5\nH, 8.\n", false, std::nullopt, std::nullopt, std::string(kNoGpu)},
      {"empty", "\n\n", false, std::nullopt, std::nullopt, std::string(kNoGpu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManagedRwkvHardwareSupport got = judge_gpu_output(c.output);
    EXPECT_EQ(got.supported, c.supported);
    EXPECT_EQ(got.gpu_name, c.gpu);
    EXPECT_EQ(got.compute_capability, c.capability);
    EXPECT_EQ(got.message, c.message);
  }
}

using HardwareCheck = testing::LifecycleTest;

TEST_F(HardwareCheck, AsksNvidiaSmiOnPathForLightningProfiles) {
  use_fake_nvidia_smi("NVIDIA GeForce RTX 3060, 8.6\n");
  const ManagedRwkvHardwareSupport ok = check_managed_rwkv_hardware(lightning(), shell_->environment());
  EXPECT_EQ(
      json::write_text(ok, json::Style::Compact),
      R"({"supported":true,"gpuName":"NVIDIA GeForce RTX 3060","computeCapability":"8.6","message":"已检测到 NVIDIA GeForce RTX 3060（SM86）。"})");

  // The tool runs but reports failure, which gets a different message from a tool that cannot be
  // run. This second call replaces the link, and its empty text unsets the output variable.
  use_fake_nvidia_smi("", 9);
  const ManagedRwkvHardwareSupport failed = check_managed_rwkv_hardware(lightning(), shell_->environment());
  EXPECT_FALSE(failed.supported);
  EXPECT_EQ(failed.gpu_name, std::nullopt);
  EXPECT_EQ(failed.message, "NVIDIA 驱动未能返回 GPU 信息。请更新驱动后重试。");
}

TEST_F(HardwareCheck, AMissingToolCannotBeRead) {
  hide_nvidia_smi();
  const ManagedRwkvHardwareSupport missing = check_managed_rwkv_hardware(lightning(), shell_->environment());
  EXPECT_FALSE(missing.supported);
  EXPECT_EQ(missing.message, "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。");
}

TEST_F(HardwareCheck, AToolThatHangsIsKilledAtTheTimeLimit) {
  use_fake_nvidia_smi("RTX 3060, 8.6\n");
  // The output is valid, so the sleep is the sole reason to fail. Waiting for the tool would take
  // 20 s; the 5 s bound lies between that and the 300 ms limit, with room for a slow machine.
  set_env("VELMORA_FAKE_NVIDIA_SMI_SLEEP_MS", "20000");
  const auto start = std::chrono::steady_clock::now();
  const ManagedRwkvHardwareSupport got =
      check_managed_rwkv_hardware(lightning(), shell_->environment(), std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(got.supported);
  EXPECT_EQ(got.message, "无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。");
}

TEST_F(HardwareCheck, OtherKindsPassWithoutRunningAnything) {
  // A tool that would fail proves it is never run.
  use_fake_nvidia_smi("", 9);
  // Exit code 9 would give supported false, as in the Lightning test above; the empty optionals
  // are written as null.
  const ManagedRwkvHardwareSupport got = check_managed_rwkv_hardware(llama(), shell_->environment());
  EXPECT_EQ(
      json::write_text(got, json::Style::Compact),
      R"({"supported":true,"gpuName":null,"computeCapability":null,"message":"Vulkan-capable GPU or CPU fallback"})");
}

}  // namespace
}  // namespace velmora::managed_rwkv
