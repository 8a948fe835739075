// connectivity_repair.h: switches Public networks that block loopback to Private, then diagnoses
// again. A plain PowerShell run first, an elevated one (the user's consent) when that fails. On
// this platform the diagnosis finds no network profiles, so there is never anything to repair.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "managed_rwkv/connectivity.h"
#include "platform/json/record.h"

namespace velmora::managed_rwkv {

struct ConnectivityRepairResult {
  bool ok = false;
  bool changed = false;
  bool elevated = false;
  std::string message;
  ConnectivityDiagnosticsReport diagnostics;
};

// The interface aliases of the Public rows that have one, in order, duplicates kept.
std::vector<std::string> public_network_aliases(const std::vector<NetworkProfileInfo>& rows);

// A PowerShell text literal: the text between single quotes, each single quote doubled. Outside
// input goes into scripts only in this form.
std::string powershell_single_quoted(std::string_view text);

// One line: every alias set to Private, stopping at the first failure.
std::string build_loopback_repair_script(const std::vector<std::string>& aliases);

// The non-elevated PowerShell command that runs `script_path` elevated and waits for it.
std::string build_elevated_repair_command(std::string_view script_path);

// Runs the repair script, plainly (8 s) or elevated through a temporary script file (90 s); an
// empty list succeeds at once.
// The elevated script's name carries `app_env`'s time.
[[nodiscard]] std::expected<void, std::string> run_elevated_loopback_repair(const RuntimeEnvironment& env,
                                                                            const std::vector<std::string>& aliases,
                                                                            bool elevate,
                                                                            const platform::Environment& app_env);

ConnectivityRepairResult repair_loopback_for_profile(const RuntimeEnvironment& env,
                                                     const ManagedRwkvRuntimeProfile& profile,
                                                     const platform::Environment& app_env);

// The command: the result, or the profile resolution's error.
[[nodiscard]] std::expected<ConnectivityRepairResult, std::string> repair_managed_rwkv_connectivity(
    const RuntimeEnvironment& env, const std::optional<std::string>& profile_id, const platform::Environment& app_env);

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ConnectivityRepairResult> {
  using T = velmora::managed_rwkv::ConnectivityRepairResult;
  static constexpr std::string_view name = "ConnectivityRepairResult";
  static constexpr auto fields =
      std::make_tuple(required("ok", &T::ok), required("changed", &T::changed), required("elevated", &T::elevated),
                      required("message", &T::message), required("diagnostics", &T::diagnostics));
};
