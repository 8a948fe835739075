/*
 * Keeps track of the one managed runtime process: it serialises starts, stops the process with its
 * group, notices when it has exited, and checks that its port is still its own. Two locks divide
 * the work: one guards the slot of the start in flight, the other, taken through a Lease, guards
 * the record of the process. The free functions on RuntimeRecord take no lock themselves and rely
 * on the caller's lease. Before a request goes out, the address guard runs the exit check, then
 * the listener check, and then decides whether the port may be used.
 */
#include "managed_rwkv/runtime_registry.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "commands/process_log.h"
#include "platform/listening_sockets.h"
#include "platform/unicode.h"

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
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler with switch warnings can point out a state added without a name.
  return "Unsupported";
}

// The header's codec is built from this function and the count 7, so a new state needs a name here
// and a new count there.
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

// The guards pointer must not be null: it is used here and again in the destructor. guard_ is
// already constructed when this body runs, so it can be registered at once.
ManagedRwkvRuntimeRegistry::ManagedRwkvRuntimeRegistry(RuntimeEnvironment environment,
                                                       std::shared_ptr<rwkv_api::EndpointGuards> guards)
    : environment_(std::move(environment)), guards_(std::move(guards)) {
  guards_->add(guard_);
}

ManagedRwkvRuntimeRegistry::~ManagedRwkvRuntimeRegistry() {
  // First, and outside the record's lock: a guard's answer takes that lock.
  guards_->remove(guard_);
  // The lease is a local, so it lets the mutex go before the members, the mutex among them, are
  // destroyed.
  Lease lease(*this);
  if (RuntimeRecord& record = this->record(lease); record.child) kill_registered_child(std::move(*record.child));
}

// The start function runs on the caller's thread with neither lock held by this method. It must
// not call run_start itself, since it would then wait for its own result.
ManagedRwkvStartOutcome ManagedRwkvRuntimeRegistry::run_start(std::string_view profile_id,
                                                              const std::function<ManagedRwkvStartOutcome()>& start) {
  std::promise<ManagedRwkvStartOutcome> promise;
  {
    platform::MutexLock lock(start_mutex_);
    // A loop, not a single test: several waiters can wake after one start, and another of them may
    // have filled the slot before this one has the lock again.
    while (start_) {
      // The shared future is copied under the lock because the running start resets the slot when
      // it ends; the copy keeps the result reachable.
      const std::shared_future<ManagedRwkvStartOutcome> running = start_->outcome;
      const bool same_profile = start_->profile_id == profile_id;
      lock.unlock();
      if (same_profile) {
        commands::log_line("[rwkv-start] a start of " + std::string(profile_id) +
                           " is already running; answering with its result");
        // Gives the other start's outcome, or rethrows the exception that start ended with.
        return running.get();
      }
      // Only waits and does not read the outcome, so a failure of another profile's start does not
      // reach this caller.
      running.wait();
      lock.lock();
    }
    start_ = StartInFlight{std::string(profile_id), promise.get_future().share()};
  }
  // The slot is freed before the answer is published, so a waiter woken by it finds it free.
  auto finish = [this] {
    platform::MutexLock lock(start_mutex_);
    start_.reset();
  };
  try {
    ManagedRwkvStartOutcome outcome = start();
    finish();
    promise.set_value(outcome);
    return outcome;
  } catch (...) {
    // The slot must be freed on this path too, or every later start would find it taken for good.
    finish();
    promise.set_exception(std::current_exception());
    throw;
  }
}

// Leaves child, state, profile_id and served_ports alone; the caller sets the state, and the
// served ports must outlive the process for the address guard.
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
  // Two layers: the outer one is a failed query, the inner one is empty while the child still
  // runs. Neither proves an exit, so the record stays as it is.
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
  // The exchange leaves the record's child empty. A plain move out of the optional would leave it
  // engaged with a moved-from process.
  std::optional<process::Child> child = std::exchange(record.child, std::nullopt);
  record.state = ManagedRwkvRuntimeState::Stopped;
  // With no child, the other fields stay, so an earlier last_error remains readable although the
  // state is now Stopped.
  if (!child) return false;
  kill_registered_child(std::move(*child));
  record.clear_process_fields();
  return true;
}

bool stop_registered_runtime_for_profile(ManagedRwkvRuntimeRegistry& registry, std::string_view profile_id) {
  ManagedRwkvRuntimeRegistry::Lease lease(registry);
  RuntimeRecord& record = registry.record(lease);
  // Set before the stop and kept by it, as clear_process_fields does not touch the profile id.
  record.profile_id = std::string(profile_id);
  return stop_child_locked(record);
}

bool listens_as_ours(pid_t pid, std::string_view bind_host, std::uint16_t port) {
  const process::ListenerOwnership owner = process::listener_ownership(pid, bind_host, port);
  // A shared port counts as not ours, because a connection could then reach the other process.
  return owner.ours && !owner.others;
}

std::string port_taken_message(std::uint16_t port) {
  return fmt::format("端口 {} 已被其他进程占用，应答的不是本次启动的本地运行时。", port);
}

std::optional<std::string> check_runtime_listener(RuntimeRecord& record) {
  // During a launch the state is not yet Ready, so a runtime that has not opened its port is not
  // stopped here.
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
  // Built before the port is cleared below.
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

namespace {

// The port of an http address on a loopback host ("127.0.0.1", "localhost", "[::1]"), the way a
// caller may write the runtime's address; none for any other address.
std::optional<std::uint16_t> loopback_port_of(std::string_view url) {
  const std::string lowered = unicode::ascii_lower(url);
  std::string_view rest(lowered);
  if (!rest.starts_with("http://")) return std::nullopt;
  rest.remove_prefix(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  const std::string_view digits = rest.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text after the colon must be a number from 1 to 65535: "80a", an empty port, 0 and
  // 65536 all give no port.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<std::string> ManagedRwkvRuntimeRegistry::AddressGuard::refuse_request_to(std::string_view base_url) {
  // Parsed before the lease is taken, so requests to other hosts do not wait for the registry's
  // lock, which can be held through a kill.
  const std::optional<std::uint16_t> port = loopback_port_of(base_url);
  if (!port) return std::nullopt;
  Lease lease(registry_);
  RuntimeRecord& record = registry_.record(lease);
  // A loopback port that no launch has registered belongs to some other service, and the request
  // is let through.
  if (std::find(record.served_ports.begin(), record.served_ports.end(), *port) == record.served_ports.end()) {
    return std::nullopt;
  }
  // The exit check comes first, so a runtime that has died is recorded with its exit status and
  // not as a port conflict.
  sidecar_exit_message(record);
  if (auto taken = check_runtime_listener(record)) return taken;
  // Not true for an old address: if the runtime now serves 8002, a request to an earlier 8001 goes
  // on to the checks below.
  if (record.child && record.port == *port) {
    if (record.state == ManagedRwkvRuntimeState::Ready) return std::nullopt;
    // Still starting: only its own listener may answer.
    const bool v6 = record.base_url && record.base_url->find('[') != std::string::npos;
    if (listens_as_ours(record.child->pid(), v6 ? "::1" : "127.0.0.1", *port)) return std::nullopt;
  }
  // What served there has gone; whoever listens there now is not ours.
  if (!process::listening_tcp_sockets(*port).empty()) {
    std::string message = port_taken_message(*port);
    commands::log_line(fmt::format("[rwkv-lifecycle] request to port {} refused: {}", *port, message));
    return message;
  }
  return std::string("本地 RWKV 运行时未在运行。");
}

// Copies the values, so the result may be used after the lease has ended; state and served_ports
// are not part of it.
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
