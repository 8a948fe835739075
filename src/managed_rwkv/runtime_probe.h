// runtime_probe.h: one health request to the registered runtime, and the runtime log's tail.
// Neither changes the registry; the probe holds its lock only to copy the base address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "managed_rwkv/runtime_registry.h"
#include "platform/json/record.h"

namespace velmora::commands {
// Declared only, which is enough for the references below.
class AppHandle;
}

namespace velmora::managed_rwkv {

// The defaults describe a probe that sent nothing, so an early return only has to add its message.
struct ManagedRwkvProbeResult {
  bool ok = false;
  // Set only once a reply has arrived; a refused connection leaves it empty although latency_ms is
  // measured.
  std::optional<std::uint32_t> status_code;
  std::uint64_t latency_ms = 0;
  // Empty when the listener check objected or no address is registered, even if the record held
  // one.
  std::optional<std::string> base_url;
  std::string message;
};

struct ManagedRwkvLogsSummary {
  std::string log_file;
  // Empty when there are no lines to show, which is not an error.
  std::vector<std::string> log_tail;
  std::string message;
};

// An error means that no probe could be made for the profile; a runtime that is stopped or does
// not answer gives a result with ok = false.
[[nodiscard]] std::expected<ManagedRwkvProbeResult, std::string> probe_managed_rwkv_runtime(
    const commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry, const std::optional<std::string>& profile_id);

[[nodiscard]] std::expected<ManagedRwkvLogsSummary, std::string> get_managed_rwkv_runtime_logs_summary(
    const commands::AppHandle& app, const std::optional<std::string>& profile_id);

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvProbeResult> {
  using T = velmora::managed_rwkv::ManagedRwkvProbeResult;
  static constexpr std::string_view name = "ManagedRwkvProbeResult";
  // The two optional fields are those a probe can end without.
  static constexpr auto fields = std::make_tuple(required("ok", &T::ok), optional("statusCode", &T::status_code),
                                                 required("latencyMs", &T::latency_ms),
                                                 optional("baseUrl", &T::base_url), required("message", &T::message));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvLogsSummary> {
  using T = velmora::managed_rwkv::ManagedRwkvLogsSummary;
  static constexpr std::string_view name = "ManagedRwkvLogsSummary";
  static constexpr auto fields = std::make_tuple(required("logFile", &T::log_file), required("logTail", &T::log_tail),
                                                 required("message", &T::message));
};
