// onboarding.h: the first-run state in `onboarding.json`, the onboarding decision that picks the
// start-up window, and the three onboarding commands.
//
// The decision only reads the file system and never fails; writing the state replaces the file
// through a temporary sibling and a rename, so a reader sees the old state or the new one.
// No lock guards the file: of two completions at once the later rename wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/command.h"
#include "platform/json/record.h"

namespace velmora::app {

struct OnboardingState {
  bool completed = false;
  std::optional<std::string> completed_at;  // UTC time text of the latest finish, as stored
  bool skipped_local_install = false;
  bool operator==(const OnboardingState&) const = default;
};

struct CompleteOnboardingRequest {
  bool skipped_local_install = false;
};

struct OnboardingDecision {
  OnboardingState state;
  bool model_installed = false;
  bool needs_onboarding = true;
  std::optional<std::uint64_t> model_size_bytes;
  std::optional<std::uint64_t> local_install_size_bytes;
  bool is_returning_user = false;
};

inline constexpr std::string_view kOnboardingCompletedEvent = "velmora-onboarding-completed";

// The path of `onboarding.json`, or "无法解析 app 数据目录: " + the shell's error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> onboarding_state_path(const commands::AppHandle& app);

// The state in the file; none when the file is missing, unreadable or unusable.
[[nodiscard]] std::optional<OnboardingState> read_onboarding_state(const std::filesystem::path& path);

// Writes the state file (pretty JSON, no final newline) through a temporary sibling, fsync and
// rename, through the app's environment. Errors: the path error; "无法创建 app 数据目录: " / "无法序列化 onboarding
// state: " / "无法写入 onboarding state: " + the system error. On error the old file is unchanged.
[[nodiscard]]
std::expected<void, std::string> write_onboarding_state(const commands::AppHandle& app, const OnboardingState& state);

// Reads the state and what is installed afresh; never fails, writes nothing.
OnboardingDecision compute_onboarding_decision(const commands::AppHandle& app);

// The three commands. Errors are the exact texts the front end shows.
commands::CommandResult get_onboarding_decision(commands::AppHandle& app);
commands::CommandResult complete_onboarding_and_open_main(commands::AppHandle& app,
                                                          const CompleteOnboardingRequest& request);
commands::CommandResult reopen_onboarding_window(commands::AppHandle& app);

void register_onboarding_commands(commands::CommandRegistry& registry);

}  // namespace velmora::app

template <>
struct velmora::json::RecordTraits<velmora::app::OnboardingState> {
  using T = velmora::app::OnboardingState;
  static constexpr std::string_view name = "OnboardingState";
  static constexpr auto fields =
      std::make_tuple(required("completed", &T::completed), optional("completedAt", &T::completed_at),
                      required("skippedLocalInstall", &T::skipped_local_install));
};

template <>
struct velmora::json::RecordTraits<velmora::app::CompleteOnboardingRequest> {
  using T = velmora::app::CompleteOnboardingRequest;
  static constexpr std::string_view name = "CompleteOnboardingRequest";
  static constexpr auto fields = std::make_tuple(required("skippedLocalInstall", &T::skipped_local_install));
};

template <>
struct velmora::json::RecordTraits<velmora::app::OnboardingDecision> {
  using T = velmora::app::OnboardingDecision;
  static constexpr std::string_view name = "OnboardingDecision";
  static constexpr auto fields = std::make_tuple(
      required("state", &T::state), required("modelInstalled", &T::model_installed),
      required("needsOnboarding", &T::needs_onboarding), optional("modelSizeBytes", &T::model_size_bytes),
      optional("localInstallSizeBytes", &T::local_install_size_bytes),
      required("isReturningUser", &T::is_returning_user));
};
