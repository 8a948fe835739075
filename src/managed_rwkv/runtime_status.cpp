/*
 * Combines file searches, a hardware check and the registry's record into the status and install
 * plan of a profile. build_static_status resolves the paths, searches for each component and turns
 * the results into plan items, which together decide readiness and the initial state.
 * get_managed_rwkv_runtime_status then lays a registry snapshot over that file-based state, for
 * the chosen profile and for each profile of the platform. The snapshot is copied under the
 * registry's lease, while the file searches run outside it.
 */
#include "managed_rwkv/runtime_status.h"

#include "managed_rwkv/runtime_pack_checks.h"

#include <sys/stat.h>

#include "commands/app_handle.h"
#include "platform/app_dirs.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {

namespace fs = std::filesystem;

namespace {

// Our development fetch script; profiles whose sidecar ships with the application name it.
constexpr std::string_view kFetchScript = "scripts/fetch-rwkv-sidecar.sh";

// Looks at the entry itself without following a symbolic link, so a link to a file counts as
// absent. A failed lookup yields a status that is not a regular file, so errors come out as false,
// not as an exception.
bool regular_file_present(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::optional<fs::path> first_regular_file(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (regular_file_present(candidate)) return candidate;
  }
  return std::nullopt;
}

// For messages and status strings only: the conversion can lose bytes of a path that is not valid
// UTF-8, so file access keeps using the fs::path.
std::string display(const fs::path& path) { return unicode::lossy_utf8(path.native()); }

// Cuts a known target ending, with its .exe where it has one: "rwkv-aarch64-apple-darwin" has 25
// characters, the ending 21, which leaves "rwkv". Other names come back whole. The result is a
// view into name and must not outlive it.
std::string_view sidecar_stem(std::string_view name) {
  for (std::string_view ending :
       {"-aarch64-apple-darwin", "-x86_64-apple-darwin", "-x86_64-pc-windows-msvc.exe", "-x86_64-pc-windows-gnu.exe"}) {
    if (name.ends_with(ending)) return name.substr(0, name.size() - ending.size());
  }
  return name;
}

std::optional<fs::path> find_sidecar(const ManagedRwkvRuntimeProfile& profile, const ManagedRwkvPaths& paths,
                                     const std::optional<fs::path>& resources) {
  std::vector<fs::path> candidates;
  // Candidates are tried in order, so the runtime folder's sidecar wins over a bundled one.
  if (paths.runtime_dir && paths.sidecar) candidates.push_back(*paths.sidecar);
  if (resources && resources->has_parent_path()) {
    // With resources at X.app/Contents/Resources this looks in X.app/Contents/MacOS, first for the
    // name without its target ending, then for the full name.
    const fs::path macos = resources->parent_path() / "MacOS";
    candidates.push_back(macos / sidecar_stem(profile.sidecar_binary));
    candidates.push_back(macos / profile.sidecar_binary);
  }
  return first_regular_file(candidates);
}

std::optional<fs::path> find_tokenizer(const ManagedRwkvRuntimeProfile& profile, const ManagedRwkvPaths& paths,
                                       const std::optional<fs::path>& resources) {
  if (profile.tokenizer_file.empty()) return std::nullopt;
  std::vector<fs::path> candidates;
  if (paths.runtime_dir) candidates.push_back(*paths.runtime_dir / profile.tokenizer_file);
  // LlamaCpp profiles accept a tokenizer only from the runtime folder. They also get no tokenizer
  // item in the plan, so finding none does not affect readiness.
  if (profile.kind != ManagedRwkvRuntimeKind::LlamaCpp && resources) {
    candidates.push_back(*resources / "resources" / "rwkv-sidecar" / profile.tokenizer_file);
    candidates.push_back(*resources / "_up_" / "resources" / "rwkv-sidecar" / profile.tokenizer_file);
  }
  return first_regular_file(candidates);
}

std::optional<fs::path> find_metallib(const std::optional<fs::path>& sidecar,
                                      const std::optional<fs::path>& resources) {
  std::vector<fs::path> candidates;
  // The copy beside the sidecar is preferred over the bundled ones, which is why the sidecar has
  // to be searched for first.
  if (sidecar) candidates.push_back(sidecar->parent_path() / "default.metallib");
  if (resources) {
    candidates.push_back(*resources / "resources" / "rwkv-sidecar" / "default.metallib");
    candidates.push_back(*resources / "_up_" / "resources" / "rwkv-sidecar" / "default.metallib");
  }
  return first_regular_file(candidates);
}

// Accepts an entry of any type, folders included, where regular_file_present would reject a
// folder. A lookup error counts as absent.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::optional<fs::path> find_model(const ManagedRwkvPaths& paths) {
  // The extracted folder wins over the model file. While that folder does not exist, a model file
  // that is there still counts as the found model.
  if (paths.model_extracted_dir && metadata_readable(*paths.model_extracted_dir)) return paths.model_extracted_dir;
  if (regular_file_present(paths.model_file)) return paths.model_file;
  return std::nullopt;
}

}  // namespace

std::string_view component_kind_variant_name(ManagedRwkvComponentKind kind) {
  switch (kind) {
    case ManagedRwkvComponentKind::Runtime: return "Runtime";
    case ManagedRwkvComponentKind::Sidecar: return "Sidecar";
    case ManagedRwkvComponentKind::Tokenizer: return "Tokenizer";
    case ManagedRwkvComponentKind::Model: return "Model";
    case ManagedRwkvComponentKind::Metallib: return "Metallib";
  }
  return "Runtime";
}

// The header's JSON codec uses these names, so changing one changes the output format. A kind
// without a case here would be named "runtime".
std::string_view component_kind_json_name(ManagedRwkvComponentKind kind) {
  switch (kind) {
    case ManagedRwkvComponentKind::Runtime: return "runtime";
    case ManagedRwkvComponentKind::Sidecar: return "sidecar";
    case ManagedRwkvComponentKind::Tokenizer: return "tokenizer";
    case ManagedRwkvComponentKind::Model: return "model";
    case ManagedRwkvComponentKind::Metallib: return "metallib";
  }
  return "runtime";
}

std::string_view file_state_variant_name(ManagedRwkvFileState state) {
  return state == ManagedRwkvFileState::Present ? "Present" : "Missing";
}

std::string_view file_state_json_name(ManagedRwkvFileState state) {
  return state == ManagedRwkvFileState::Present ? "present" : "missing";
}

// Chosen from the configured paths alone, without asking the disk. find_model and
// build_runtime_paths differ: they use the folder only once it exists.
fs::path ManagedRwkvStaticStatus::model_path() const {
  return paths.model_extracted_dir ? *paths.model_extracted_dir : paths.model_file;
}

// Trusts the caller's search: a path in found means Present without another check. Only the
// message that fits is moved into the item.
ManagedRwkvInstallItem build_install_plan_item(ManagedRwkvComponentKind kind, const std::optional<fs::path>& found,
                                               std::string missing_message, std::string present_message) {
  ManagedRwkvInstallItem item;
  item.kind = kind;
  if (!found) {
    item.state = ManagedRwkvFileState::Missing;
    item.message = std::move(missing_message);
    return item;
  }
  item.state = ManagedRwkvFileState::Present;
  item.path = display(*found);
  // A folder (the runtime pack, an extracted model) counts by what it holds: its own entry
  // length says nothing about the installed size.
  struct stat st {};
  // lstat measures a symbolic link itself, not its target. If the call fails, size_bytes stays
  // empty and the item is still Present.
  if (::lstat(found->c_str(), &st) == 0) {
    item.size_bytes = S_ISDIR(st.st_mode) ? folder_size(*found) : static_cast<std::uint64_t>(st.st_size);
  }
  item.message = std::move(present_message);
  return item;
}

namespace {

// The plan's first item: the runtime pack where the profile has one, else the bundled sidecar.
// Returns what a damaged pack says, which a start names in place of the plan's general message.
std::optional<std::string> add_runtime_item(ManagedRwkvStaticStatus& status, const ManagedRwkvRuntimeProfile& profile) {
  std::vector<ManagedRwkvInstallItem>& items = status.install_plan.items;
  std::optional<std::string> damaged;
  if (profile.runtime_pack_id) {
    const std::string label(profile.runtime_label);
    std::optional<fs::path> runtime;
    // Kept when the pack is incomplete but check_runtime_pack_files reports no error; an error
    // from that check replaces it with the damage text.
    std::string missing = label + " 尚未安装。";
    if (runtime_pack_complete(status.paths, profile)) {
      runtime = status.paths.runtime_dir;
    } else if (auto files = check_runtime_pack_files(status.paths); !files) {
      missing = label + " 已损坏：" + files.error() + "。请重新安装本地运行时以修复。";
      // Copied before missing is moved into the item below, because the plan's message needs the
      // same text.
      damaged = missing;
    }
    items.push_back(
        build_install_plan_item(ManagedRwkvComponentKind::Runtime, runtime, std::move(missing), label + " 已就绪。"));
  } else {
    // Without a pack the sidecar is the item, so status.sidecar_path has to be filled before this
    // function is called.
    items.push_back(build_install_plan_item(ManagedRwkvComponentKind::Sidecar, status.sidecar_path,
                                            "Sidecar 二进制 (" + std::string(profile.sidecar_binary) +
                                                ") 未在应用包内找到。请运行 " + std::string(kFetchScript) + "。",
                                            "Sidecar 二进制已就绪。"));
  }
  return damaged;
}

}  // namespace

std::expected<ManagedRwkvStaticStatus, std::string> build_static_status(const commands::AppHandle& app,
                                                                        const ManagedRwkvRuntimeProfile& profile) {
  ManagedRwkvStaticStatus status;
  status.profile = &profile;
  VELMORA_TRY_ASSIGN(status.paths, resolve_managed_rwkv_paths(app, profile));
  // An unsupported machine does not end the work early: the files are still searched and the plan
  // is built, and the verdict is applied to initial_state at the end.
  status.hardware = check_managed_rwkv_hardware(profile, app.environment());

  std::optional<fs::path> resources;
  // A missing resource folder is no error; the searches then leave out the bundled candidates.
  if (auto dir = app_dirs::resource_dir()) resources = *dir;
  status.sidecar_path = find_sidecar(profile, status.paths, resources);
  status.tokenizer_path = find_tokenizer(profile, status.paths, resources);
  const bool mlx = profile.backend == "mlx";
  if (mlx) status.metallib_path = find_metallib(status.sidecar_path, resources);
  const std::optional<fs::path> model = find_model(status.paths);

  std::vector<ManagedRwkvInstallItem>& items = status.install_plan.items;
  const std::optional<std::string> damaged = add_runtime_item(status, profile);
  if (profile.kind != ManagedRwkvRuntimeKind::LlamaCpp) {
    items.push_back(build_install_plan_item(ManagedRwkvComponentKind::Tokenizer, status.tokenizer_path,
                                            "分词表 (" + std::string(profile.tokenizer_file) + ") 未在应用包内找到。",
                                            "分词表已就绪。"));
  }
  // Other backends get neither the search nor this item, so a missing Metal library cannot block
  // them.
  if (mlx) {
    items.push_back(build_install_plan_item(ManagedRwkvComponentKind::Metallib, status.metallib_path,
                                            "MLX 运行所需的 default.metallib 未找到。请重新运行 " +
                                                std::string(kFetchScript) +
                                                "（已在 2026-06-10 后更新为同时 stage metallib）。",
                                            "MLX default.metallib 已就绪。"));
  }
  const std::string model_name(profile.model_filename);
  items.push_back(
      build_install_plan_item(ManagedRwkvComponentKind::Model, model,
                              "翻译模型尚未下载 (" + model_name + ")。下次进入 Phase 4 后会从 UI 一键下载。",
                              "翻译模型 " + model_name + " 已就绪。"));

  bool ready = true;
  // One Missing item is enough to make the plan not ready. For sidecar present, tokenizer missing,
  // model present, ready goes true, false, false.
  for (const ManagedRwkvInstallItem& item : items) ready = ready && item.state == ManagedRwkvFileState::Present;
  status.install_plan.ready = ready;
  // The conditional yields a string_view that may point into the temporary string from value_or.
  // The enclosing std::string copies the text before that temporary is destroyed at the end of the
  // statement.
  status.install_plan.message =
      std::string(ready ? kPlanReadyMessage : damaged.value_or(std::string(kPlanNotReadyMessage)));
  // Hardware outranks files: a failed check gives Unsupported even when the plan is ready.
  if (!status.hardware.supported) status.initial_state = ManagedRwkvRuntimeState::Unsupported;
  else status.initial_state = ready ? ManagedRwkvRuntimeState::Installed : ManagedRwkvRuntimeState::NotInstalled;
  return status;
}

ManagedRwkvRuntimePaths build_runtime_paths(const ManagedRwkvStaticStatus& status) {
  ManagedRwkvRuntimePaths out;
  if (status.sidecar_path) out.sidecar = display(*status.sidecar_path);
  if (status.tokenizer_path) out.tokenizer = display(*status.tokenizer_path);
  const auto& extracted = status.paths.model_extracted_dir;
  // The extracted folder is shown only once it exists; until then the model file's path is given,
  // whether or not that file is present.
  out.model_file = display(extracted && metadata_readable(*extracted) ? *extracted : status.paths.model_file);
  if (status.paths.runtime_dir) out.runtime_dir = display(*status.paths.runtime_dir);
  out.logs_dir = display(status.paths.logs_dir);
  return out;
}

ManagedRwkvRuntimeState effective_runtime_state(ManagedRwkvRuntimeState initial_state, std::string_view profile_id,
                                                const RegistrySnapshot& snapshot) {
  if (initial_state == ManagedRwkvRuntimeState::Unsupported) return initial_state;
  if (!snapshot.state) return initial_state;
  // A recorded profile id decides alone: with a state recorded for "a", profile "a" shows that
  // state and "b" keeps its file-based one.
  if (snapshot.process.profile_id) return *snapshot.process.profile_id == profile_id ? *snapshot.state : initial_state;
  // Without an id, a pid or base URL is enough to show the recorded state, whichever profile is
  // asked about. With neither, the file-based state stands.
  return snapshot.process.pid || snapshot.process.base_url ? *snapshot.state : initial_state;
}

namespace {

std::vector<ManagedRwkvProfileInfo> candidate_infos() {
  std::vector<ManagedRwkvProfileInfo> out;
  for (const ManagedRwkvRuntimeProfile* p : platform_profiles(kPlatformOs, kPlatformArch))
    out.push_back(profile_info(*p));
  return out;
}

}  // namespace

ManagedRwkvRuntimeStatus build_profile_status(const ManagedRwkvStaticStatus& status,
                                              const ManagedRwkvProcessInfo& process) {
  ManagedRwkvRuntimeStatus out;
  out.state = status.initial_state;
  out.message = status.install_plan.message;
  out.hardware = status.hardware;
  out.process = process;
  // Profile, candidates, paths and plan stay empty for an unsupported machine; hardware and
  // process are already set.
  if (status.initial_state == ManagedRwkvRuntimeState::Unsupported) return out;
  if (status.install_plan.ready) out.message = std::string(kInstalledCanStartMessage);
  out.profile = profile_info(*status.profile);
  out.candidate_profiles = candidate_infos();
  out.paths = build_runtime_paths(status);
  out.install_plan = status.install_plan;
  return out;
}

ManagedRwkvProfileStatus build_candidate_profile_status(const ManagedRwkvStaticStatus& status,
                                                        const RegistrySnapshot& snapshot) {
  ManagedRwkvProfileStatus out;
  const std::string_view id = status.profile->id;
  out.state = effective_runtime_state(status.initial_state, id, snapshot);
  const auto& recorded = snapshot.process;
  // Same ownership rule as in effective_runtime_state, so a profile that keeps its file-based
  // state is not shown another profile's process.
  const bool ours = recorded.profile_id ? *recorded.profile_id == id : (recorded.pid || recorded.base_url);
  if (ours) out.process = recorded;
  if (out.state == ManagedRwkvRuntimeState::Unsupported) out.message = status.hardware.message;
  else if (status.install_plan.ready) out.message = std::string(kInstalledCanStartMessage);
  else out.message = status.install_plan.message;
  out.profile = profile_info(*status.profile);
  out.paths = build_runtime_paths(status);
  out.install_plan = status.install_plan;
  out.hardware = status.hardware;
  return out;
}

std::expected<ManagedRwkvInstallPlan, std::string> get_managed_rwkv_install_plan(
    const commands::AppHandle& app, const std::optional<std::string>& profile_id) {
  VELMORA_TRY_ASSIGN(const ManagedRwkvRuntimeProfile* profile, resolve_managed_rwkv_profile(profile_id));
  VELMORA_TRY_ASSIGN(ManagedRwkvStaticStatus status, build_static_status(app, *profile));
  return std::move(status.install_plan);
}

std::expected<ManagedRwkvRuntimeStatus, std::string> get_managed_rwkv_runtime_status(
    const commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id) {
  VELMORA_TRY_ASSIGN(const ManagedRwkvRuntimeProfile* profile, resolve_managed_rwkv_profile(profile_id));
  VELMORA_TRY_ASSIGN(ManagedRwkvStaticStatus status, build_static_status(app, *profile));
  RegistrySnapshot snapshot;
  {
    // The lease lives only in this block. Its end frees the registry before the candidate loop,
    // whose file searches would otherwise hold up other users of the registry.
    ManagedRwkvRuntimeRegistry::Lease lease(registry);
    RuntimeRecord& record = registry.record(lease);
    // Both checks run before the copy, so whatever they change in the record is part of the
    // snapshot.
    sidecar_exit_message(record);
    (void)check_runtime_listener(record);
    snapshot.process = process_info_of(record);
    snapshot.state = record.state;
  }
  std::vector<ManagedRwkvProfileStatus> candidates;
  for (const ManagedRwkvRuntimeProfile* candidate : platform_profiles(kPlatformOs, kPlatformArch)) {
    // An error for one candidate fails the whole request. The candidates share one snapshot, so
    // they are judged against the same moment of the registry.
    VELMORA_TRY_ASSIGN(ManagedRwkvStaticStatus candidate_status, build_static_status(app, *candidate));
    candidates.push_back(build_candidate_profile_status(candidate_status, snapshot));
  }
  ManagedRwkvRuntimeStatus out = build_profile_status(status, snapshot.process);
  // Replaces the file-based state set by build_profile_status; the message stays as chosen there.
  out.state = effective_runtime_state(status.initial_state, profile->id, snapshot);
  out.profile_statuses = std::move(candidates);
  return out;
}

}  // namespace velmora::managed_rwkv
