/*
 * Stops the sidecar recorded in the registry and kills leftover ones, recognised by program path
 * and command line or by running from the runtime folder. stop_managed_rwkv_runtime does this for
 * one profile, shutdown_managed_rwkv_runtime for the platform's profiles; both turn to the
 * registered child before sweeping for leftovers with paths from build_static_status. A sweep
 * lists processes, kills the matches, pauses and goes over them again. Each process is read anew
 * before it is signalled, because its pid may have changed hands.
 */
#include "managed_rwkv/sidecar_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/app_handle.h"
#include "commands/process_log.h"
#include "managed_rwkv/runtime_status.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {

namespace fs = std::filesystem;

namespace {

// Argument boundaries are lost, which does not matter to the substring searches this feeds.
std::string joined_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Whether `path` (canonical) lies inside `folder` (canonical), component by component.
bool inside(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so /opt/rt2/x is not inside /opt/rt: "rt2" differs from "rt".
  // The folder itself is not inside either, since no component is left over after the loop.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// Plain substring searches, so the order of the options does not matter.
bool contains_all(std::string_view command_line, std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (command_line.find(text) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool stop_registered_sidecar(ManagedRwkvRuntimeRegistry& registry) {
  // The lease covers both calls, so the exit check and the stop work on the same record. No
  // profile is asked for: whichever sidecar is registered is stopped.
  ManagedRwkvRuntimeRegistry::Lease lease(registry);
  RuntimeRecord& record = registry.record(lease);
  sidecar_exit_message(record);
  return stop_child_locked(record);
}

// Ignores ASCII case only: "/Models/A" is found in a line holding "/models/a", while other letters
// must match as they are.
bool command_line_contains_path(std::string_view command_line, const fs::path& path) {
  const std::string needle = unicode::ascii_lower(unicode::lossy_utf8(path.native()));
  return unicode::ascii_lower(command_line).find(needle) != std::string::npos;
}

bool is_stale_sidecar_process(const process::ProcessEntry& entry, const SidecarIdentity& identity) {
  if (entry.pid == ::getpid() || entry.argv.empty() || identity.profile == nullptr) return false;
  // The program path itself must be ours byte for byte: a command line that merely mentions it
  // (an editor, a shell loop) is someone else's process.
  if (entry.argv.front() != identity.sidecar.native()) return false;
  const std::string line = joined_command_line(entry.argv);
  if (!command_line_contains_path(line, identity.model)) return false;
  const ManagedRwkvRuntimeProfile& p = *identity.profile;
  // Program and model path alone do not settle it: the line must also hold the option names listed
  // for the profile's kind.
  switch (p.kind) {
    case ManagedRwkvRuntimeKind::LlamaCpp:
      return contains_all(line, {"--model", "--alias", p.model_alias, "--ctx-size", "--gpu-layers"});
    case ManagedRwkvRuntimeKind::RwkvLightning:
      // Without a tokenizer path this kind cannot be recognised here; runs_from_runtime_folder may
      // still match the process.
      if (!identity.tokenizer || !command_line_contains_path(line, *identity.tokenizer)) return false;
      return contains_all(line, {"--model-path", "--vocab-path"});
    case ManagedRwkvRuntimeKind::RwkvMobile:
      if (!identity.tokenizer || !command_line_contains_path(line, *identity.tokenizer)) return false;
      return contains_all(line, {"--model", "--tokenizer", "--backend", p.backend, "--model-name", p.model_alias});
  }
  return false;
}

bool runs_from_runtime_folder(const process::ProcessEntry& entry, const SidecarIdentity& identity) {
  // A process in state Z has already exited and only waits for its parent to collect it, so
  // killing it would achieve nothing.
  if (entry.pid == ::getpid() || !identity.runtime_dir || entry.state == 'Z') return false;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(*identity.runtime_dir, ec);
  // The root folder is refused because practically any executable lies inside it, and the test
  // below would then match unrelated processes.
  if (ec || folder.empty() || folder == folder.root_path()) return false;
  // An executable inside the folder is proof enough, whatever the command line says.
  if (auto exe = process::process_executable(entry.pid); exe && inside(*exe, folder)) return true;
  // An interpreter running a script of the pack in the folder our launch gave it: only with our
  // launch's model path in its command line, so a shell that merely sits in the folder, or one
  // that only names the pack's paths, is left alone.
  if (entry.argv.empty() || !command_line_contains_path(joined_command_line(entry.argv), identity.model)) return false;
  auto cwd = process::process_working_dir(entry.pid);
  return cwd && inside(*cwd, folder);
}

std::expected<void, std::string> kill_stale_process(pid_t pid, const SidecarIdentity& identity) {
  std::optional<process::ProcessEntry> now = process::read_own_process(pid);
  // A process that has gone, or whose pid now belongs to something else, counts as success and
  // gets no signal.
  if (!now || !(is_stale_sidecar_process(*now, identity) || runs_from_runtime_folder(*now, identity))) return {};
  // A group leader is killed with its whole group through a negative pid: pid 500 in group 500
  // gives -500. With group 400 the target is 500 alone, which spares the rest of that group.
  const pid_t target = now->pgid == now->pid ? -now->pid : now->pid;
  // ESRCH means the process ended between the read and the signal, which is the wanted result.
  if (::kill(target, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(fmt::format("停止旧 sidecar 进程 {} 失败: {}", pid, std::strerror(errno)));
}

std::expected<std::size_t, std::string> kill_stale_sidecars(const SidecarIdentity& identity,
                                                            const platform::Environment& env) {
  std::vector<pid_t> stale;
  for (const process::ProcessEntry& entry : process::list_own_processes()) {
    if (is_stale_sidecar_process(entry, identity) || runs_from_runtime_folder(entry, identity))
      stale.push_back(entry.pid);
  }
  if (stale.empty()) return 0;
  // The first failed kill ends the sweep with its error, leaving later pids untouched.
  for (pid_t pid : stale) VELMORA_TRY(kill_stale_process(pid, identity));
  // Gives the killed processes time to disappear before they are looked at again.
  std::this_thread::sleep_for(env.wait(platform::Wait::stale_runtime_pause, std::chrono::milliseconds(800)));
  // kill_stale_process reads each pid again, so a survivor is killed and a reused pid is not.
  for (pid_t pid : stale) VELMORA_TRY(kill_stale_process(pid, identity));
  commands::log_line(fmt::format("[managed-rwkv] cleaned {} stale sidecar process(es)", stale.size()));
  // Counts the matches in the listing, not the signals sent: of three matches, one that exits by
  // itself is still counted.
  return stale.size();
}

std::expected<std::size_t, std::string> cleanup_stale_sidecars(const ManagedRwkvRuntimeProfile* profile,
                                                               const std::optional<fs::path>& sidecar,
                                                               const std::optional<fs::path>& tokenizer,
                                                               const std::optional<fs::path>& model,
                                                               const std::optional<fs::path>& runtime_dir,
                                                               const platform::Environment& env) {
  // A process is identified by its sidecar and model paths, so without them there is nothing to
  // look for and the result is 0, not an error.
  if (profile == nullptr || !sidecar || !model) return 0;
  return kill_stale_sidecars({profile, *sidecar, tokenizer, *model, runtime_dir}, env);
}

std::expected<std::string, std::string> stop_managed_rwkv_runtime(const commands::AppHandle& app,
                                                                  ManagedRwkvRuntimeRegistry& registry,
                                                                  const std::optional<std::string>& profile_id) {
  VELMORA_TRY_ASSIGN(const ManagedRwkvRuntimeProfile* profile, resolve_managed_rwkv_profile(profile_id));
  // Resolved before anything is stopped, so an error here leaves the registered runtime running.
  VELMORA_TRY_ASSIGN(ManagedRwkvStaticStatus status, build_static_status(app, *profile));
  const bool stopped = stop_registered_runtime_for_profile(registry, profile->id);
  // Runs even when nothing registered was stopped, since a leftover process need not be in the
  // registry.
  VELMORA_TRY_ASSIGN(std::size_t cleaned,
                     cleanup_stale_sidecars(profile, status.sidecar_path, status.tokenizer_path, status.model_path(),
                                            status.paths.runtime_dir, app.environment()));
  if (stopped && cleaned == 0) return "本地 RWKV 运行时已停止。";
  if (stopped) return fmt::format("本地 RWKV 运行时已停止，并清理 {} 个遗留 sidecar。", cleaned);
  if (cleaned == 0) return "本地 RWKV 运行时未在运行。";
  return fmt::format("已停止 {} 个遗留的本地 RWKV sidecar。", cleaned);
}

std::expected<std::size_t, std::string> shutdown_managed_rwkv_runtime(ManagedRwkvRuntimeRegistry& registry,
                                                                      commands::AppHandle& app) {
  std::size_t total = stop_registered_sidecar(registry) ? 1 : 0;
  std::string errors;
  // Errors are joined as "a: x; b: y", so a failing profile does not keep the later ones from
  // being swept.
  auto add_error = [&errors](std::string_view id, const std::string& error) {
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{}: {}", id, error);
  };
  for (const ManagedRwkvRuntimeProfile* profile : platform_profiles(kPlatformOs, kPlatformArch)) {
    auto status = build_static_status(app, *profile);
    if (!status) {
      add_error(profile->id, status.error());
      continue;
    }
    // Without a sidecar path there is no identity to match, so the profile is skipped without an
    // error.
    if (!status->sidecar_path) continue;
    auto cleaned = kill_stale_sidecars(
        {profile, *status->sidecar_path, status->tokenizer_path, status->model_path(), status->paths.runtime_dir},
        app.environment());
    if (cleaned) total += *cleaned;
    else add_error(profile->id, cleaned.error());
  }
  // A single error replaces the count with the joined text, though the loop has gone through the
  // other profiles.
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return total;
}

}  // namespace velmora::managed_rwkv
