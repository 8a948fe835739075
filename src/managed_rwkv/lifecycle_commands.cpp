/*
 * Answers front-end commands that start, stop, inspect, diagnose and repair the local model
 * runtime, and enters them in the command registry. Each handler is a thin adapter: it takes the
 * app, the shared runtime registry or the environment from the command context, passes on the
 * optional profile id and wraps the outcome as an answer. Starting is the one operation worked out
 * here. It resolves the profile, enters the registry's run_start, checks the static status, clears
 * the old runtime away and then launches the sidecar with paths taken from that status.
 */
#include "managed_rwkv/lifecycle_commands.h"

#include "commands/process_log.h"
#include "managed_rwkv/connectivity.h"
#include "managed_rwkv/connectivity_repair.h"
#include "managed_rwkv/hardware_check.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_probe.h"
#include "managed_rwkv/runtime_status.h"
#include "managed_rwkv/sidecar_cleanup.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {

namespace fs = std::filesystem;

namespace {

void start_log(std::string_view line) { commands::log_line("[rwkv-start] " + std::string(line)); }

// Renders a path for the trace as None or as a quoted text, so a missing path and an empty one
// look different in the log. Backslashes and quotes are escaped: C:\rwkv comes out as
// Some("C:\\rwkv"). Going through the UTF-8 text byte by byte is sound because the bytes of a
// multi-byte character are 0x80 or above and can't equal either escaped character.
std::string debug_path(const std::optional<fs::path>& path) {
  if (!path) return "None";
  std::string out = "Some(\"";
  for (char c : unicode::lossy_utf8(path->native())) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\")";
}

// Runs before the refusals in start_resolved(), so a refused start still leaves the plan items and
// paths that explain it in the log.
void log_static_status(const ManagedRwkvStaticStatus& status) {
  start_log("  initial_state: " + std::string(runtime_state_variant_name(status.initial_state)));
  start_log(std::string("  install_plan.ready: ") + (status.install_plan.ready ? "true" : "false"));
  for (const ManagedRwkvInstallItem& item : status.install_plan.items) {
    start_log("  plan item: " + std::string(component_kind_variant_name(item.kind)) + " = " +
              std::string(file_state_variant_name(item.state)) + " (" + item.message + ")");
  }
  start_log("  sidecar_path: " + debug_path(status.sidecar_path));
  start_log("  tokenizer_path: " + debug_path(status.tokenizer_path));
  start_log("  runtime_dir: " + debug_path(status.paths.runtime_dir));
  start_log("  model_file: " + unicode::lossy_utf8(status.paths.model_file.native()));
}

// One constant serves both the registrations and profile_id_arg(), which keeps the declared
// argument and the one that is read from drifting apart.
constexpr commands::OptStringArg kProfileId{"profileId"};

std::optional<std::string> profile_id_arg(const commands::CommandArgs& args) { return args[kProfileId]; }

// The body of one start, called from within run_start. The refusals come first and return before
// the folder is prepared or the shutdown is reached, so a start refused here doesn't take down a
// runtime that is already working. Each refusal is both logged and returned, with the same reason
// text.
ManagedRwkvStartOutcome start_resolved(commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry,
                                       const ManagedRwkvRuntimeProfile& profile) {
  auto built = build_static_status(app, profile);
  if (!built) {
    start_log("build_static_status failed: " + built.error());
    return std::unexpected(built.error());
  }
  // Only a reference into built, which has to stay in scope until the launch inputs have been
  // filled.
  const ManagedRwkvStaticStatus& status = *built;
  log_static_status(status);
  // Tested ahead of install_plan.ready so that on unsupported hardware the person reads the
  // hardware message, even when files are missing as well.
  if (status.initial_state == ManagedRwkvRuntimeState::Unsupported) {
    start_log("ABORT: unsupported — " + status.hardware.message);
    return std::unexpected(status.hardware.message);
  }
  if (!status.install_plan.ready) {
    start_log("ABORT: not ready — " + status.install_plan.message);
    return std::unexpected(status.install_plan.message);
  }
  if (!status.sidecar_path) {
    start_log("ABORT: 找不到 sidecar 二进制。");
    return std::unexpected(std::string("找不到 sidecar 二进制。"));
  }
  // The LlamaCpp kind launches without a separate tokenizer file. For it a missing tokenizer is no
  // reason to refuse, and a path that was found anyway is left out of the inputs below.
  const bool llama = profile.kind == ManagedRwkvRuntimeKind::LlamaCpp;
  if (!llama && !status.tokenizer_path) {
    start_log("ABORT: 找不到分词表文件。");
    return std::unexpected(std::string("找不到分词表文件。"));
  }
  SidecarLaunchInputs inputs;
  inputs.sidecar = *status.sidecar_path;
  if (!llama) inputs.tokenizer = status.tokenizer_path;
  inputs.model = status.model_path();
  inputs.runtime_log = status.paths.runtime_log;
  inputs.runtime_dir = status.paths.runtime_dir;
  inputs.metallib_source = status.metallib_path;
  VELMORA_TRY(ensure_managed_rwkv_dir(status.paths));
  // Has to come before the launch: it clears the runtimes that were there, so running it later
  // would hit the new sidecar too. From this point on a failing launch leaves no earlier runtime
  // to fall back on.
  VELMORA_TRY(shutdown_managed_rwkv_runtime(registry, app));
  return launch_managed_sidecar(registry, profile, inputs, app.environment());
}

}  // namespace

std::expected<ManagedRwkvStartResult, std::string> start_managed_rwkv_runtime(
    commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry, const std::optional<std::string>& profile_id) {
  start_log("=== start_managed_rwkv_runtime ===");
  // An id that can't be resolved ends the call here, before the registry hears of a start.
  VELMORA_TRY_ASSIGN(const ManagedRwkvRuntimeProfile* profile, resolve_managed_rwkv_profile(profile_id));
  // The key is the id of the resolved profile, not the raw argument, so two requests that name the
  // same profile in different ways, one of them by leaving the id out, count as the same start.
  // The callback holds references to this call's parameters and locals and must not be kept beyond
  // run_start.
  return registry.run_start(profile->id, [&] { return start_resolved(app, registry, *profile); });
}

namespace {

commands::CommandResult start_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(
      start_managed_rwkv_runtime(ctx.app(), ctx.state(kRuntimeRegistryState), profile_id_arg(args)));
}

commands::CommandResult stop_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(
      stop_managed_rwkv_runtime(ctx.app(), ctx.state(kRuntimeRegistryState), profile_id_arg(args)));
}

commands::CommandResult status_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(
      get_managed_rwkv_runtime_status(ctx.app(), ctx.state(kRuntimeRegistryState), profile_id_arg(args)));
}

commands::CommandResult install_plan_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(get_managed_rwkv_install_plan(ctx.app(), profile_id_arg(args)));
}

commands::CommandResult probe_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(
      probe_managed_rwkv_runtime(ctx.app(), ctx.state(kRuntimeRegistryState), profile_id_arg(args)));
}

commands::CommandResult logs_summary_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(get_managed_rwkv_runtime_logs_summary(ctx.app(), profile_id_arg(args)));
}

// Reports on the default profile whatever the caller sends, which is why its registration declares
// no arguments. The check yields a plain value and not an expected, so it goes straight to json()
// with no error branch.
commands::CommandResult hardware_command(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::Answer::json(check_managed_rwkv_hardware(default_runtime_profile(), ctx.environment()));
}

// Works on two environments: the one the runtime registry holds, and the one of the command
// context. It needs no app handle, and neither does repair_command.
commands::CommandResult diagnose_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(diagnose_managed_rwkv_connectivity(ctx.state(kRuntimeRegistryState).environment(),
                                                                  profile_id_arg(args), ctx.environment()));
}

commands::CommandResult repair_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(repair_managed_rwkv_connectivity(ctx.state(kRuntimeRegistryState).environment(),
                                                                profile_id_arg(args), ctx.environment()));
}

}  // namespace

// Each entry has to match what its handler takes from the context: takes_app where the handler
// calls ctx.app(), states where it reads the runtime registry, args where it calls
// profile_id_arg(). A handler that starts using another of these needs its entry changed along
// with it. The names are what callers use to reach a command, so renaming one breaks them.
void register_managed_rwkv_lifecycle_commands(commands::CommandRegistry& registry) {
  using commands::returns;
  using commands::RunMode;
  const auto runtimes = kRuntimeRegistryState.as("registry");
  registry.add({.name = "get_managed_rwkv_install_plan",
                .mode = RunMode::Task,
                .takes_app = true,
                .args = {kProfileId},
                .result = returns<ManagedRwkvInstallPlan>(),
                .handler = install_plan_command});
  registry.add({.name = "get_managed_rwkv_runtime_status",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {runtimes},
                .args = {kProfileId},
                .result = returns<ManagedRwkvRuntimeStatus>(),
                .handler = status_command});
  registry.add({.name = "start_managed_rwkv_runtime",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {runtimes},
                .args = {kProfileId},
                .result = returns<ManagedRwkvStartResult>(),
                .handler = start_command});
  registry.add({.name = "stop_managed_rwkv_runtime",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {runtimes},
                .args = {kProfileId},
                .result = returns<std::string>(),
                .handler = stop_command});
  registry.add({.name = "probe_managed_rwkv_runtime",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {runtimes},
                .args = {kProfileId},
                .result = returns<ManagedRwkvProbeResult>(),
                .handler = probe_command});
  registry.add({.name = "get_managed_rwkv_runtime_logs_summary",
                .mode = RunMode::Task,
                .takes_app = true,
                .args = {kProfileId},
                .result = returns<ManagedRwkvLogsSummary>(),
                .handler = logs_summary_command});
  registry.add({.name = "get_managed_rwkv_hardware_support",
                .mode = RunMode::Task,
                .result = returns<ManagedRwkvHardwareSupport>(),
                .handler = hardware_command});
  registry.add({.name = "diagnose_managed_rwkv_connectivity",
                .mode = RunMode::Task,
                .states = {runtimes},
                .args = {kProfileId},
                .result = returns<ConnectivityDiagnosticsReport>(),
                .handler = diagnose_command});
  registry.add({.name = "repair_managed_rwkv_connectivity",
                .mode = RunMode::Task,
                .states = {runtimes},
                .args = {kProfileId},
                .result = returns<ConnectivityRepairResult>(),
                .handler = repair_command});
}

}  // namespace velmora::managed_rwkv
