// connectivity.h: whether loopback TCP to the runtime's bind host works, below HTTP.
//
// A probe binds a listener on 127.0.0.1 or ::1, connects to it from a second thread and accepts
// that connection; the network-category and firewall queries and the classification turn the
// findings into a report with a suspected cause and advice. The queries run through PowerShell;
// this platform has none, so its own launcher answers as for a missing PowerShell and the
// queries give empty lists. Parsers, classifier and the script texts work on any input. The
// probes and the launcher come from the runtime's environment (runtime_environment.h).
//
// Every call probes afresh; nothing is cached and no shared state is used. Probes block their
// thread (up to about 1.45 s each).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "managed_rwkv/runtime_environment.h"
#include "managed_rwkv/runtime_profile.h"
#include "platform/environment.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/process.h"

namespace velmora::managed_rwkv {

struct LoopbackProbeResult {
  std::string host;
  bool bind_ok = false;
  bool connect_ok = false;
  bool accepted = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
};

struct LoopbackProbeSummary {
  std::vector<LoopbackProbeResult> probes;  // IPv4 first, IPv6 second
  bool target_loopback_ok = false;
  bool loopback_ipv4_ok = false;
  std::optional<bool> loopback_ipv6_ok;  // none when ::1 could not be bound
};

struct NetworkProfileInfo {
  std::optional<std::string> name;
  std::optional<std::string> interface_alias;
  std::optional<std::string> network_category;
  std::optional<std::string> ipv4_connectivity;
  std::optional<std::string> ipv6_connectivity;
};

struct FirewallProfileInfo {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> default_inbound_action;
  std::optional<std::string> default_outbound_action;
};

struct ConnectivityDiagnosticsReport {
  std::string platform;
  std::string checked_at;
  std::string target_profile_id;
  std::string target_runtime_label;
  std::string target_bind_host;
  bool target_loopback_ok = false;
  bool loopback_ipv4_ok = false;
  std::optional<bool> loopback_ipv6_ok;
  std::vector<LoopbackProbeResult> probes;
  std::vector<NetworkProfileInfo> network_profiles;
  std::vector<FirewallProfileInfo> firewall_profiles;
  std::optional<std::string> suspected_issue;
  std::string message;
  std::vector<std::string> recommended_actions;
  std::optional<std::string> powershell_hint;
};

// One probe of `host` ("127.0.0.1" or "::1"); failures are inside the result.
LoopbackProbeResult probe_loopback_host(std::string_view host);
// Both hosts through the environment's prober (the real probes when it has none).
LoopbackProbeSummary probe_loopback_hosts(const RuntimeEnvironment& env, const ManagedRwkvRuntimeProfile& profile);
// Nothing when the profile's bind host is reachable, else the hint (two line feeds first).
std::optional<std::string> loopback_hint_for_error(const RuntimeEnvironment& env,
                                                   const ManagedRwkvRuntimeProfile& profile);

// "powershell" and the six arguments of both runners.
std::vector<std::string> powershell_argv(std::string_view command);
// Exit 0 within 3 s and JSON on standard output: that value; anything else: nothing.
// Both run through the environment's launcher.
std::optional<json::Value> run_powershell(const RuntimeEnvironment& env, std::string_view command);
// Exit 0 within `limit`: success; else the trimmed standard error, "无法启动 PowerShell: " + the
// system's text, or "PowerShell 操作超时。".
[[nodiscard]] std::expected<void, std::string> run_powershell_with_timeout(const RuntimeEnvironment& env,
                                                                           std::string_view command,
                                                                           std::chrono::milliseconds limit);

inline constexpr std::string_view kNetworkProfileQuery =
    "Get-NetConnectionProfile | Select-Object Name,InterfaceAlias,NetworkCategory,IPv4Connectivity,IPv6Connectivity | "
    "ConvertTo-Json -Compress";
inline constexpr std::string_view kFirewallProfileQuery =
    "Get-NetFirewallProfile | Select-Object Name,Enabled,DefaultInboundAction,DefaultOutboundAction | ConvertTo-Json "
    "-Compress";

std::vector<NetworkProfileInfo> parse_network_profiles(const json::Value& value);
std::vector<FirewallProfileInfo> parse_firewall_profiles(const json::Value& value);
// Whether a network category reads "public", ASCII letter case ignored.
bool is_public_category(const std::optional<std::string>& category);

ConnectivityDiagnosticsReport classify_loopback_issue(const ManagedRwkvRuntimeProfile& profile,
                                                      LoopbackProbeSummary summary,
                                                      std::vector<NetworkProfileInfo> network_profiles,
                                                      std::vector<FirewallProfileInfo> firewall_profiles,
                                                      const platform::Environment& app_env);
// `app_env` is the app's environment (its clock stamps the report).
ConnectivityDiagnosticsReport collect_connectivity_diagnostics(const RuntimeEnvironment& env,
                                                               const ManagedRwkvRuntimeProfile& profile,
                                                               const platform::Environment& app_env);
std::string serialize_connectivity_diagnostics(const ConnectivityDiagnosticsReport& report);

// The command: the report, or the profile resolution's error.
[[nodiscard]] std::expected<ConnectivityDiagnosticsReport, std::string> diagnose_managed_rwkv_connectivity(
    const RuntimeEnvironment& env, const std::optional<std::string>& profile_id, const platform::Environment& app_env);

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::LoopbackProbeResult> {
  using T = velmora::managed_rwkv::LoopbackProbeResult;
  static constexpr std::string_view name = "LoopbackProbeResult";
  static constexpr auto fields = std::make_tuple(
      required("host", &T::host), required("bindOk", &T::bind_ok), required("connectOk", &T::connect_ok),
      required("accepted", &T::accepted), optional("latencyMs", &T::latency_ms), optional("error", &T::error));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::NetworkProfileInfo> {
  using T = velmora::managed_rwkv::NetworkProfileInfo;
  static constexpr std::string_view name = "NetworkProfileInfo";
  static constexpr auto fields = std::make_tuple(
      optional("name", &T::name), optional("interfaceAlias", &T::interface_alias),
      optional("networkCategory", &T::network_category), optional("ipv4Connectivity", &T::ipv4_connectivity),
      optional("ipv6Connectivity", &T::ipv6_connectivity));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::FirewallProfileInfo> {
  using T = velmora::managed_rwkv::FirewallProfileInfo;
  static constexpr std::string_view name = "FirewallProfileInfo";
  static constexpr auto fields = std::make_tuple(optional("name", &T::name), optional("enabled", &T::enabled),
                                                 optional("defaultInboundAction", &T::default_inbound_action),
                                                 optional("defaultOutboundAction", &T::default_outbound_action));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ConnectivityDiagnosticsReport> {
  using T = velmora::managed_rwkv::ConnectivityDiagnosticsReport;
  static constexpr std::string_view name = "ConnectivityDiagnosticsReport";
  static constexpr auto fields = std::make_tuple(
      required("platform", &T::platform), required("checkedAt", &T::checked_at),
      required("targetProfileId", &T::target_profile_id), required("targetRuntimeLabel", &T::target_runtime_label),
      required("targetBindHost", &T::target_bind_host), required("targetLoopbackOk", &T::target_loopback_ok),
      required("loopbackIpv4Ok", &T::loopback_ipv4_ok), optional("loopbackIpv6Ok", &T::loopback_ipv6_ok),
      required("probes", &T::probes), required("networkProfiles", &T::network_profiles),
      required("firewallProfiles", &T::firewall_profiles), optional("suspectedIssue", &T::suspected_issue),
      required("message", &T::message), required("recommendedActions", &T::recommended_actions),
      optional("powershellHint", &T::powershell_hint));
};
