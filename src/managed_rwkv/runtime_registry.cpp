#include "managed_rwkv/runtime_registry.h"

#include <signal.h>

#include <utility>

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
  if (record.child) kill_registered_child(std::move(*record.child));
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
  record.child.reset();
  record.port.reset();
  record.base_url.reset();
  record.pid.reset();
  record.last_error = "Sidecar 进程已退出 (status=" + status + ").";
  record.state = ManagedRwkvRuntimeState::Failed;
}

void kill_registered_child(process::Child child) {
  if (!child.valid()) return;
  // Only an unreaped child of ours is signalled, so the pid cannot belong to anyone else yet.
  if (!child.status()) (void)::kill(child.pid(), SIGKILL);
  (void)child.wait();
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
  std::lock_guard lock(registry.mutex);
  registry.record.profile_id = std::string(profile_id);
  return stop_child_locked(registry.record);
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
