/*
 * Moves networks that a diagnosis reports as Public over to Private, then diagnoses again to see
 * whether loopback works. Control runs from the profile lookup into one repair routine: diagnose,
 * collect the interface aliases, try a plain PowerShell run, try an elevated one if that fails,
 * diagnose once more. The aliases are the only thing the repair takes from the first diagnosis;
 * they become quoted literals in a one-line script. No state outlives a call, apart from the
 * network settings themselves.
 */
#include "managed_rwkv/connectivity_repair.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/app_dirs.h"
#include "managed_rwkv/runtime_paths.h"

namespace velmora::managed_rwkv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPlainLimit{8'000};
// The longer limit has to cover the consent prompt too, because the outer PowerShell waits while
// the user decides.
constexpr std::chrono::milliseconds kElevatedLimit{90'000};

std::expected<void, std::string> write_script(const fs::path& path, const std::string& script) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(script.data(), static_cast<std::streamsize>(script.size()));
  // Closing flushes the buffer, so an error that shows only then, such as a full disk, still
  // reaches the check below.
  if (out) out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::vector<std::string> public_network_aliases(const std::vector<NetworkProfileInfo>& rows) {
  std::vector<std::string> aliases;
  for (const NetworkProfileInfo& row : rows) {
    // The script addresses a network by its interface alias, so a Public row without one cannot be
    // repaired and is left out.
    if (is_public_category(row.network_category) && row.interface_alias) aliases.push_back(*row.interface_alias);
  }
  return aliases;
}

std::string powershell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Inside single quotes PowerShell expands neither $ nor backticks; only the quote itself needs
    // care. Bob's LAN becomes 'Bob''s LAN'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string build_loopback_repair_script(const std::vector<std::string>& aliases) {
  std::string list;
  for (const std::string& alias : aliases) {
    if (!list.empty()) list += ',';
    list += powershell_single_quoted(alias);
  }
  // With 'Stop' a cmdlet error ends the script and makes the run fail; by default the loop would
  // carry on past it. Aliases handled before the error stay Private. Two aliases give a list such
  // as @('Ethernet','Wi-Fi').
  return "$ErrorActionPreference = 'Stop'; $aliases = @(" + list +
         "); foreach ($alias in $aliases) { Set-NetConnectionProfile -InterfaceAlias $alias -NetworkCategory Private }";
}

std::string build_elevated_repair_command(std::string_view script_path) {
  // The path is the last element of a single-quoted list; doubling its quotes keeps it one literal.
  const std::string quoted = powershell_single_quoted(script_path);
  // -Wait keeps the outer PowerShell alive until the elevated one ends, which the caller relies on
  // before it deletes the script file.
  return "Start-Process -FilePath powershell -Verb RunAs -Wait -ArgumentList "
         "@('-NoProfile','-ExecutionPolicy','Bypass','-File'," +
         quoted + ")";
}

std::expected<void, std::string> run_elevated_loopback_repair(const RuntimeEnvironment& env,
                                                              const std::vector<std::string>& aliases, bool elevate,
                                                              const platform::Environment& app_env) {
  if (aliases.empty()) return {};
  const std::string script = build_loopback_repair_script(aliases);
  if (!elevate) return run_powershell_with_timeout(env, script, kPlainLimit);

  std::string stamp;
  // Windows file names cannot hold colons, so a time such as 03:04:05 goes into the name as
  // 030405.
  for (char c : format_utc_timestamp(app_env)) {
    if (c != ':') stamp += c;
  }
  auto temp = app_dirs::temp_dir();
  if (!temp) return std::unexpected("无法写入临时修复脚本: " + temp.error());
  const fs::path path = *temp / ("velmora-loopback-repair-" + stamp + ".ps1");
  if (auto written = write_script(path, script); !written) {
    return std::unexpected("无法写入临时修复脚本: " + written.error());
  }
  auto result = run_powershell_with_timeout(env, build_elevated_repair_command(path.native()), kElevatedLimit);
  std::error_code ignored;
  // Removal comes after the waiting run, since the elevated shell reads the script from this path.
  // A failed removal is ignored, so that the caller gets the outcome of the run.
  fs::remove(path, ignored);
  return result;
}

ConnectivityRepairResult repair_loopback_for_profile(const RuntimeEnvironment& env,
                                                     const ManagedRwkvRuntimeProfile& profile,
                                                     const platform::Environment& app_env) {
  ConnectivityRepairResult result;
  ConnectivityDiagnosticsReport first = collect_connectivity_diagnostics(env, profile, app_env);
  if (first.target_loopback_ok) {
    result.ok = true;
    result.message = "本机连接已经恢复，无需修复。";
    result.diagnostics = std::move(first);
    return result;
  }
  // The aliases are copied out here, before either branch moves or drops the first report.
  const std::vector<std::string> aliases = public_network_aliases(first.network_profiles);
  if (aliases.empty()) {
    result.message = "没有找到可自动修复的公用网络。请先完全退出安全软件或使用安全模式带网络测试。";
    result.diagnostics = std::move(first);
    return result;
  }
  std::string failure;
  if (auto plain = run_elevated_loopback_repair(env, aliases, false, app_env)) {
    result.changed = true;
  } else {
    // Set before the attempt, so the result tells that elevation was tried even when it fails.
    result.elevated = true;
    if (auto elevated = run_elevated_loopback_repair(env, aliases, true, app_env)) {
      result.changed = true;
    } else {
      // `plain` is still in scope in this branch, which lets the message carry both errors.
      failure = plain.error() + "; elevated repair failed: " + elevated.error();
    }
  }
  // Success is judged by a fresh diagnosis, not by the runs' exit codes: `changed` can be true
  // while `ok` stays false. It also runs after two failures, so the report shows the present
  // state.
  result.diagnostics = collect_connectivity_diagnostics(env, profile, app_env);
  result.ok = result.diagnostics.target_loopback_ok;
  if (!result.changed) result.message = "Velmora 没能自动修复本机连接。" + failure;
  else if (result.ok) result.message = "已修复本机连接。Velmora 可以重新启动本地翻译引擎。";
  else result.message = "已尝试修复网络设置，但本机连接仍被 Windows 拦截。请完全退出安全软件或使用安全模式带网络测试。";
  return result;
}

std::expected<ConnectivityRepairResult, std::string> repair_managed_rwkv_connectivity(
    const RuntimeEnvironment& env, const std::optional<std::string>& profile_id, const platform::Environment& app_env) {
  auto profile = resolve_managed_rwkv_profile(profile_id);
  if (!profile) return std::unexpected(std::move(profile).error());
  return repair_loopback_for_profile(env, **profile, app_env);
}

}  // namespace velmora::managed_rwkv
