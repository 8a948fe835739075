#include "managed_rwkv/runtime_registry.h"

#include <utility>

#include <fmt/format.h>

#include "commands/process_log.h"
#include "platform/listening_sockets.h"

namespace velmora::managed_rwkv {

std::string_view runtime_state_variant_name(ManagedRwkvRuntimeState state) {
  switch (state) {
    case ManagedRwkvRuntimeState::Unsupported: return "Unsupported";
    case ManagedRwkvRuntimeState::NotInstalled: return "NotInstalled";
    case ManagedRwkvRuntimeState::Installed: return "Installed";
    case ManagedRwkvRuntimeState::Starting: return "Starting";
    case ManagedRwkvRuntimeState::Ready: return "Ready";
    case ManagedRwkvRuntimeState::Failed: return "Failed";
    case ManagedRwkvRuntimeState::Stopped: return "Stopped";
  }
  return "Unsupported";
}

std::string_view runtime_state_json_name(ManagedRwkvRuntimeState state) {
  switch (state) {
    case ManagedRwkvRuntimeState::Unsupported: return "unsupported";
    case ManagedRwkvRuntimeState::NotInstalled: return "not-installed";
    case ManagedRwkvRuntimeState::Installed: return "installed";
    case ManagedRwkvRuntimeState::Starting: return "starting";
    case ManagedRwkvRuntimeState::Ready: return "ready";
    case ManagedRwkvRuntimeState::Failed: return "failed";
    case ManagedRwkvRuntimeState::Stopped: return "stopped";
  }
  return "unsupported";
}

ManagedRwkvRuntimeRegistry::~ManagedRwkvRuntimeRegistry() {
  Lease lease(*this);
  if (RuntimeRecord& record = this->record(lease); record.child) kill_registered_child(std::move(*record.child));
}

void RuntimeRecord::clear_process_fields() {
  base_url.reset();
  started_at.reset();
  last_error.reset();
  pid.reset();
  port.reset();
  cpu_fallback = false;
}

void sidecar_exit_message(RuntimeRecord& record) {
  if (!record.child) return;
  auto exited = record.child->try_wait();
  if (!exited || !*exited) return;
  const std::string status = (*exited)->text();
  // What it started may still run in its group (a wrapper's server): it goes with it.
  (void)record.child->terminate_group(kRuntimeStopGrace);
  record.child.reset();
  record.port.reset();
  record.base_url.reset();
  record.pid.reset();
  record.last_error = "Sidecar 进程已退出 (status=" + status + ").";
  record.state = ManagedRwkvRuntimeState::Failed;
}

void kill_registered_child(process::Child child) {
  if (!child.valid()) return;
  // The whole group: a runtime started through a wrapper leaves its server there. The child
  // stays unreaped until the group is gone, so its pid cannot belong to anyone else yet.
  (void)child.terminate_group(kRuntimeStopGrace);
}

bool stop_child_locked(RuntimeRecord& record) {
  std::optional<process::Child> child = std::exchange(record.child, std::nullopt);
  record.state = ManagedRwkvRuntimeState::Stopped;
  if (!child) return false;
  kill_registered_child(std::move(*child));
  record.clear_process_fields();
  return true;
}

bool stop_registered_runtime_for_profile(ManagedRwkvRuntimeRegistry& registry, std::string_view profile_id) {
  ManagedRwkvRuntimeRegistry::Lease lease(registry);
  RuntimeRecord& record = registry.record(lease);
  record.profile_id = std::string(profile_id);
  return stop_child_locked(record);
}

bool listens_as_ours(pid_t pid, std::string_view bind_host, std::uint16_t port) {
  const process::ListenerOwnership owner = process::listener_ownership(pid, bind_host, port);
  return owner.ours && !owner.others;
}

std::string port_taken_message(std::uint16_t port) {
  return fmt::format("端口 {} 已被其他进程占用，应答的不是本次启动的本地运行时。", port);
}

std::optional<std::string> check_runtime_listener(RuntimeRecord& record) {
  if (!record.child || record.state != ManagedRwkvRuntimeState::Ready || !record.port || !record.base_url) {
    return std::nullopt;
  }
  // "http://" + bind host + ":" + port, as the launch wrote it.
  const std::string& url = *record.base_url;
  const std::size_t colon = url.rfind(':');
  if (!url.starts_with("http://") || colon == std::string::npos || colon < 7) return std::nullopt;
  if (listens_as_ours(record.child->pid(), std::string_view(url).substr(7, colon - 7), *record.port))
    return std::nullopt;
  // A runtime that is dying has closed its listener before it can be reaped (its other threads
  // are still ending): its end is the cause, not the port.
  if (auto ended = record.child->wait_for(kEndingRuntimeWait); ended && *ended) {
    sidecar_exit_message(record);
    return std::nullopt;
  }
  std::string message = port_taken_message(*record.port);
  commands::log_line("[rwkv-lifecycle] " + message);
  kill_registered_child(std::move(*std::exchange(record.child, std::nullopt)));
  record.port.reset();
  record.base_url.reset();
  record.pid.reset();
  record.last_error = message;
  record.state = ManagedRwkvRuntimeState::Failed;
  return message;
}

ManagedRwkvProcessInfo process_info_of(const RuntimeRecord& record) {
  ManagedRwkvProcessInfo info;
  info.profile_id = record.profile_id;
  info.pid = record.pid;
  if (record.port) info.port = *record.port;
  info.base_url = record.base_url;
  info.started_at = record.started_at;
  info.last_error = record.last_error;
  info.cpu_fallback = record.cpu_fallback;
  return info;
}

}  // namespace velmora::managed_rwkv
