/*
 * Answers two questions about a profile's runtime: whether it replies to a health request, and
 * what its log last said. Both resolve the profile and build its static status first, and a
 * failure there is returned as an error. Once the probe has a supported profile, every further
 * outcome is a result whose ok and message tell what happened. The log summary does not use the
 * registry, so it also works when nothing is running.
 */
#include "managed_rwkv/runtime_probe.h"

#include <chrono>

#include <fmt/format.h>

#include "managed_rwkv/connectivity.h"
#include "managed_rwkv/runtime_status.h"
#include "managed_rwkv/sidecar_launch.h"
#include "platform/http_client.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {

std::expected<ManagedRwkvProbeResult, std::string> probe_managed_rwkv_runtime(
    const commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry,
    const std::optional<std::string>& profile_id) {
  VELMORA_TRY_ASSIGN(const ManagedRwkvRuntimeProfile* profile, resolve_managed_rwkv_profile(profile_id));
  VELMORA_TRY_ASSIGN(ManagedRwkvStaticStatus status, build_static_status(app, *profile));
  if (status.initial_state == ManagedRwkvRuntimeState::Unsupported) {
    return std::unexpected(std::string("当前平台不支持本地 RWKV 运行时。"));
  }
  std::optional<std::string> base_url;
  std::optional<std::string> taken;
  {
    // The lease ends with this block, before the request is sent, so a slow reply does not keep
    // others waiting for the registry. What is needed later is therefore copied out.
    ManagedRwkvRuntimeRegistry::Lease lease(registry);
    RuntimeRecord& record = registry.record(lease);
    taken = check_runtime_listener(record);
    base_url = record.base_url;
  }
  ManagedRwkvProbeResult result;
  if (taken) {
    result.message = std::move(*taken);
    return result;
  }
  if (!base_url) {
    result.message = "本地 RWKV 运行时未在运行。";
    return result;
  }
  result.base_url = base_url;
  const std::string health(profile->health_path);
  // The environment's proxy is left out so that the request goes straight to the runtime's
  // address.
  auto client = http::Client::create({.timeout_ms = 5000, .use_environment_proxy = false});
  if (!client) {
    result.message = "无法创建 HTTP client: " + client.error();
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  auto reply = client->send({.method = "GET", .url = *base_url + health});
  // Taken before the reply is tested, so a failed request reports its duration too. Fractions are
  // cut off: 12.9 ms gives 12.
  result.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!reply) {
    result.message = health + " 请求失败: " + reply.error().message;
    if (auto hint = loopback_hint_for_error(registry.environment(), *profile)) result.message += *hint;
    return result;
  }
  const std::uint16_t code = reply->status();
  result.status_code = code;
  // A 204 counts as success; a 503 gives ok = false with the code in the message.
  result.ok = code >= 200 && code <= 299;
  result.message = result.ok ? health + " 探测成功。" : fmt::format("{} 返回 HTTP {}。", health, code);
  return result;
}

std::expected<ManagedRwkvLogsSummary, std::string> get_managed_rwkv_runtime_logs_summary(
    const commands::AppHandle& app, const std::optional<std::string>& profile_id) {
  VELMORA_TRY_ASSIGN(const ManagedRwkvRuntimeProfile* profile, resolve_managed_rwkv_profile(profile_id));
  VELMORA_TRY_ASSIGN(ManagedRwkvStaticStatus status, build_static_status(app, *profile));
  VELMORA_TRY_ASSIGN(std::vector<std::string> lines, read_runtime_log_tail(status.paths.runtime_log));
  ManagedRwkvLogsSummary summary;
  // A path's native bytes need not be valid UTF-8, so they are converted for the text field.
  summary.log_file = unicode::lossy_utf8(status.paths.runtime_log.native());
  summary.message =
      lines.empty() ? std::string("运行时日志为空或尚未生成。") : fmt::format("已读取 {} 行运行时日志。", lines.size());
  // Moved only now, because the message above still needs the number of lines.
  summary.log_tail = std::move(lines);
  return summary;
}

}  // namespace velmora::managed_rwkv
