// runtime_status.h: what is installed for a profile, what is missing, whether this machine can
// run it, and what the registry holds.
//
// `build_static_status` finds a profile's sidecar, tokenizer, Metal library and model on disk,
// lists them as the install plan and derives the file-based state; the start, stop, shutdown,
// probe and log summary take their paths from it. Nothing is cached: every call reads the file
// system and reruns the hardware check. Missing files are never errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "managed_rwkv/hardware_check.h"
#include "managed_rwkv/named_enum_codec.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_profile.h"
#include "managed_rwkv/runtime_registry.h"
#include "platform/json/record.h"

namespace velmora::commands {
// Only references to AppHandle appear here, so a declaration is enough and its header is not
// pulled in.
class AppHandle;
}

namespace velmora::managed_rwkv {

// A new kind also needs a case in both name functions and a higher count in the JSON codec below.
enum class ManagedRwkvComponentKind : std::uint8_t { Runtime = 0, Sidecar = 1, Tokenizer = 2, Model = 3, Metallib = 4 };
enum class ManagedRwkvFileState : std::uint8_t { Missing = 0, Present = 1 };

std::string_view component_kind_variant_name(ManagedRwkvComponentKind kind);
std::string_view component_kind_json_name(ManagedRwkvComponentKind kind);
std::string_view file_state_variant_name(ManagedRwkvFileState state);
std::string_view file_state_json_name(ManagedRwkvFileState state);

// One component of the plan, with either the path found for it or a message saying it is missing.
struct ManagedRwkvInstallItem {
  ManagedRwkvComponentKind kind = ManagedRwkvComponentKind::Runtime;
  ManagedRwkvFileState state = ManagedRwkvFileState::Missing;
  std::string path;  // empty when missing
  // Empty for a missing component, and also when the size of a present one could not be read. For
  // a folder it is the size of the contents.
  std::optional<std::uint64_t> size_bytes;
  std::string message;
};

struct ManagedRwkvInstallPlan {
  // True only when no item is Missing; hardware support plays no part in it.
  bool ready = false;
  // In order: runtime pack or sidecar, tokenizer unless the profile is LlamaCpp, Metal library for
  // the mlx backend, and the model last.
  std::vector<ManagedRwkvInstallItem> items;
  // The general ready or not-ready text, or the damage text of a broken runtime pack.
  std::string message;
};

// Paths as text for the status. The conversion can lose bytes, so these are not meant for opening
// files.
struct ManagedRwkvRuntimePaths {
  std::optional<std::string> sidecar;
  std::optional<std::string> tokenizer;
  // Filled even when no model is installed. It names the extracted folder in place of the file
  // once that folder exists.
  std::string model_file;
  std::optional<std::string> runtime_dir;
  std::string logs_dir;
};

struct ManagedRwkvProfileStatus {
  ManagedRwkvProfileInfo profile;
  ManagedRwkvRuntimeState state = ManagedRwkvRuntimeState::NotInstalled;
  std::string message;
  ManagedRwkvRuntimePaths paths;
  ManagedRwkvInstallPlan install_plan;
  ManagedRwkvHardwareSupport hardware;
  // Keeps its default value unless the registry's process is attributed to this profile.
  ManagedRwkvProcessInfo process;
};

// The answer for one chosen profile, plus a list covering the platform's profiles. On an
// unsupported machine profile, paths and install_plan stay empty and candidate_profiles has no
// entries.
struct ManagedRwkvRuntimeStatus {
  ManagedRwkvRuntimeState state = ManagedRwkvRuntimeState::NotInstalled;
  std::string message;
  std::optional<ManagedRwkvProfileInfo> profile;
  std::vector<ManagedRwkvProfileInfo> candidate_profiles;
  // Added by get_managed_rwkv_runtime_status after build_profile_status has returned, so it is
  // filled for an unsupported profile too.
  std::vector<ManagedRwkvProfileStatus> profile_statuses;
  std::optional<ManagedRwkvRuntimePaths> paths;
  std::optional<ManagedRwkvInstallPlan> install_plan;
  std::optional<ManagedRwkvHardwareSupport> hardware;
  ManagedRwkvProcessInfo process;
};

// In memory only, built fresh by every caller.
struct ManagedRwkvStaticStatus {
  // Not owned: build_static_status stores the address of its argument, so that profile must
  // outlive this status.
  const ManagedRwkvRuntimeProfile* profile = nullptr;
  ManagedRwkvPaths paths;
  ManagedRwkvHardwareSupport hardware;
  std::optional<std::filesystem::path> sidecar_path;
  std::optional<std::filesystem::path> tokenizer_path;
  // Searched for only with the mlx backend, and empty otherwise.
  std::optional<std::filesystem::path> metallib_path;
  ManagedRwkvInstallPlan install_plan;
  // Unsupported, Installed or NotInstalled, from hardware and files alone. effective_runtime_state
  // lays the registry's state on top.
  ManagedRwkvRuntimeState initial_state = ManagedRwkvRuntimeState::NotInstalled;

  // The model path a sidecar is started with: the extracted folder of a ZIP model, else the file.
  [[nodiscard]] std::filesystem::path model_path() const;
};

// Both status builders put this in place of the plan's own message when the plan is ready and the
// machine is supported.
inline constexpr std::string_view kInstalledCanStartMessage = "Managed RWKV runtime is installed and can be started.";
inline constexpr std::string_view kPlanReadyMessage = "本地 RWKV 运行时所需文件全部就绪。";
inline constexpr std::string_view kPlanNotReadyMessage = "本地 RWKV 运行时尚未就绪，请检查缺失项。";

// Fails only when the local data folder cannot be resolved.
[[nodiscard]] std::expected<ManagedRwkvStaticStatus, std::string> build_static_status(
    const commands::AppHandle& app, const ManagedRwkvRuntimeProfile& profile);

// Takes a path in found as proof of presence and reads only the size from disk.
ManagedRwkvInstallItem build_install_plan_item(ManagedRwkvComponentKind kind,
                                               const std::optional<std::filesystem::path>& found,
                                               std::string missing_message, std::string present_message);
ManagedRwkvRuntimePaths build_runtime_paths(const ManagedRwkvStaticStatus& status);

// What the status needs of the registry, copied under its lock.
struct RegistrySnapshot {
  ManagedRwkvProcessInfo process;
  // Empty leaves the file-based state in force.
  std::optional<ManagedRwkvRuntimeState> state;
};

// The state a profile is shown in, from its file state and the registry snapshot.
ManagedRwkvRuntimeState effective_runtime_state(ManagedRwkvRuntimeState initial_state, std::string_view profile_id,
                                                const RegistrySnapshot& snapshot);
// Reports the file-based state; the caller has to apply the registry's state and add
// profile_statuses.
ManagedRwkvRuntimeStatus build_profile_status(const ManagedRwkvStaticStatus& status,
                                              const ManagedRwkvProcessInfo& process);
// Applies the registry's state itself. The process is copied if its profile id matches, or if it
// has no id but a pid or base URL.
ManagedRwkvProfileStatus build_candidate_profile_status(const ManagedRwkvStaticStatus& status,
                                                        const RegistrySnapshot& snapshot);

// The commands' operations.
[[nodiscard]] std::expected<ManagedRwkvInstallPlan, std::string> get_managed_rwkv_install_plan(
    const commands::AppHandle& app, const std::optional<std::string>& profile_id);
// Takes the registry's lease itself, just long enough to copy the snapshot.
[[nodiscard]] std::expected<ManagedRwkvRuntimeStatus, std::string> get_managed_rwkv_runtime_status(
    const commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry, const std::optional<std::string>& profile_id);

}  // namespace velmora::managed_rwkv

// The 5 is the number of kinds, with values 0 to 4, and has to grow with the enum.
template <>
struct velmora::json::Codec<velmora::managed_rwkv::ManagedRwkvComponentKind>
    : velmora::managed_rwkv::NamedEnumCodec<velmora::managed_rwkv::ManagedRwkvComponentKind,
                                            velmora::managed_rwkv::component_kind_json_name, 5> {};
template <>
struct velmora::json::Codec<velmora::managed_rwkv::ManagedRwkvFileState>
    : velmora::managed_rwkv::NamedEnumCodec<velmora::managed_rwkv::ManagedRwkvFileState,
                                            velmora::managed_rwkv::file_state_json_name, 2> {};

// A missing component still carries path, as an empty string; sizeBytes is the field that can be
// absent.
template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallItem> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallItem;
  static constexpr std::string_view name = "ManagedRwkvInstallItem";
  static constexpr auto fields =
      std::make_tuple(required("kind", &T::kind), required("state", &T::state), required("path", &T::path),
                      optional("sizeBytes", &T::size_bytes), required("message", &T::message));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallPlan> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallPlan;
  static constexpr std::string_view name = "ManagedRwkvInstallPlan";
  static constexpr auto fields =
      std::make_tuple(required("ready", &T::ready), required("items", &T::items), required("message", &T::message));
};

// Members held in std::optional are listed as optional, the two plain strings as required. The
// JSON keys are camelCase, unlike the member names.
template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvRuntimePaths> {
  using T = velmora::managed_rwkv::ManagedRwkvRuntimePaths;
  static constexpr std::string_view name = "ManagedRwkvRuntimePaths";
  static constexpr auto fields = std::make_tuple(
      optional("sidecar", &T::sidecar), optional("tokenizer", &T::tokenizer), required("modelFile", &T::model_file),
      optional("runtimeDir", &T::runtime_dir), required("logsDir", &T::logs_dir));
};

// Each field is required, because build_candidate_profile_status fills this record for unsupported
// profiles too.
template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvProfileStatus> {
  using T = velmora::managed_rwkv::ManagedRwkvProfileStatus;
  static constexpr std::string_view name = "ManagedRwkvProfileStatus";
  static constexpr auto fields =
      std::make_tuple(required("profile", &T::profile), required("state", &T::state), required("message", &T::message),
                      required("paths", &T::paths), required("installPlan", &T::install_plan),
                      required("hardware", &T::hardware), required("process", &T::process));
};

// Profile, paths and installPlan are optional because an unsupported machine leaves them empty.
// The two lists are required and may have no entries.
template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvRuntimeStatus> {
  using T = velmora::managed_rwkv::ManagedRwkvRuntimeStatus;
  static constexpr std::string_view name = "ManagedRwkvRuntimeStatus";
  static constexpr auto fields = std::make_tuple(
      required("state", &T::state), required("message", &T::message), optional("profile", &T::profile),
      required("candidateProfiles", &T::candidate_profiles), required("profileStatuses", &T::profile_statuses),
      optional("paths", &T::paths), optional("installPlan", &T::install_plan), optional("hardware", &T::hardware),
      required("process", &T::process));
};
