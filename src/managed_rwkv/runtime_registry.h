// runtime_registry.h: the shared record of the managed runtime process.
//
// One record (the process, its profile, port, base address, start time, last error, CPU
// fallback and lifecycle state) behind one lock. Holders are tasks of the async run time, which
// may block their thread, so the lock is a plain mutex that may stay held across a spawn, a kill
// and the wait for the child's exit; the launch holds it during its health wait only for the
// exit check of each round. No field is atomic on its own: every read or write happens under the
// lock. The record is never stored; after a restart it is empty again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/state_store.h"
#include "managed_rwkv/named_enum_codec.h"
#include "managed_rwkv/runtime_environment.h"
#include "platform/json/record.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "rwkv_api/endpoint_guard.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_rwkv {

enum class ManagedRwkvRuntimeState : std::uint8_t {
  Unsupported = 0,
  NotInstalled = 1,
  Installed = 2,
  Starting = 3,
  Ready = 4,
  Failed = 5,
  Stopped = 6,
};

// "Starting", ... as diagnostic lines print it; "starting", ... as the front end receives it.
std::string_view runtime_state_variant_name(ManagedRwkvRuntimeState state);
std::string_view runtime_state_json_name(ManagedRwkvRuntimeState state);

// The registered runtime process and what the launches and stops recorded about it.
struct RuntimeRecord {
  std::optional<process::Child> child;
  std::optional<std::string> profile_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<std::string> base_url;
  std::optional<std::string> started_at;
  std::optional<std::string> last_error;
  bool cpu_fallback = false;
  std::optional<ManagedRwkvRuntimeState> state;
  // Every port a launch has registered since start-up: an address handed out once may still be
  // in a caller's hands after its runtime has gone.
  std::vector<std::uint16_t> served_ports;

  // After a stop that found a process: everything about it cleared but the profile id.
  void clear_process_fields();
};

// The answer of a successful start.
struct ManagedRwkvStartResult {
  std::uint32_t pid = 0;
  std::uint32_t port = 0;
  std::string base_url;
  std::string started_at;
  std::vector<std::string> command;
  std::string message;
};

using ManagedRwkvStartOutcome = std::expected<ManagedRwkvStartResult, std::string>;

// Shared state: created empty at start-up, shared by every runtime command. It carries the
// subsystem's environment, fixed when it is made. The record is reached only under a lease,
// which holds the registry's lock:
//
//   ManagedRwkvRuntimeRegistry::Lease lease(registry);
//   RuntimeRecord& record = registry.record(lease);
//
// clang checks that record() is called while the lease holds the lock (not after unlock()).
class ManagedRwkvRuntimeRegistry {
 public:
  // While it lives it guards the addresses of its runtimes in `guards`, the app's (AddressGuard
  // below).
  ManagedRwkvRuntimeRegistry(RuntimeEnvironment environment, std::shared_ptr<rwkv_api::EndpointGuards> guards);
  // A runtime still registered when the registry goes is killed with it, never left behind.
  ~ManagedRwkvRuntimeRegistry();
  ManagedRwkvRuntimeRegistry(const ManagedRwkvRuntimeRegistry&) = delete;
  ManagedRwkvRuntimeRegistry& operator=(const ManagedRwkvRuntimeRegistry&) = delete;

  const RuntimeEnvironment& environment() const { return environment_; }
  // The guards it has joined: requests to its runtimes ask these.
  const rwkv_api::EndpointGuards& endpoint_guards() const { return *guards_; }

  // The registry's lock for its scope; unlock() and lock() let it go and take it again inside it
  // (the launch's health wait).
  class SCOPED_CAPABILITY Lease {
   public:
    explicit Lease(ManagedRwkvRuntimeRegistry& registry) ACQUIRE(registry.mutex_) : lock_(registry.mutex_) {}
    ~Lease() RELEASE() {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

   private:
    platform::MutexLock lock_;
  };

  // The record, while `lease` (a lease of this registry) holds the lock.
  RuntimeRecord& record(const Lease& lease) REQUIRES(mutex_) {
    (void)lease;
    return record_;
  }

  // One start at a time. A start of `profile_id` while another start of it runs gets that
  // start's answer (the runtime it started, or why it failed); while a start of another profile
  // runs it waits for it, then runs `start` itself. Two starts at once would each stop the
  // other's runtime. Not under the record's lock.
  ManagedRwkvStartOutcome run_start(std::string_view profile_id, const std::function<ManagedRwkvStartOutcome()>& start);

 private:
  // Before a request to an address a launch of this registry has handed out (a loopback host
  // and one of its served ports): none while the registered runtime is ready there and holds
  // its listener alone; the port message when another program holds it (a ready runtime that
  // lost it is stopped, as check_runtime_listener does); "本地 RWKV 运行时未在运行。" when
  // nothing of ours serves there any more.
  class AddressGuard : public rwkv_api::EndpointGuard {
   public:
    explicit AddressGuard(ManagedRwkvRuntimeRegistry& registry) : registry_(registry) {}
    std::optional<std::string> refuse_request_to(std::string_view base_url) override;

   private:
    ManagedRwkvRuntimeRegistry& registry_;
  };

  struct StartInFlight {
    std::string profile_id;
    std::shared_future<ManagedRwkvStartOutcome> outcome;
  };

  platform::Mutex mutex_;
  RuntimeRecord record_ GUARDED_BY(mutex_);
  platform::Mutex start_mutex_;
  std::optional<StartInFlight> start_ GUARDED_BY(start_mutex_);
  const RuntimeEnvironment environment_;
  const std::shared_ptr<rwkv_api::EndpointGuards> guards_;
  AddressGuard guard_{*this};
};

// The exit check, on the record of a held lease.
// When the registered child has exited: ends what is left of its process group, drops it, clears pid, port and base
// address, records "Sidecar 进程已退出 (status=<exit text>)." and `Failed`. A child that still runs, a failed query or
// no child changes nothing.
void sidecar_exit_message(RuntimeRecord& record);

// How long a stopped runtime's process group may take to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kRuntimeStopGrace{2000};

// Ends the given child with its whole process group (SIGTERM, up to kRuntimeStopGrace, then
// SIGKILL) and reaps it. Failures are dropped. Callers hold the registry lock and have taken the
// child out of the record.
void kill_registered_child(process::Child child);

// Takes the registered child out and kills it, clearing the process fields when there was one;
// `Stopped` in both cases. No exit check. Under the registry lock, as sidecar_exit_message. True
// when a child was killed.
bool stop_child_locked(RuntimeRecord& record);

// The install command's stop: under the lock, records `profile_id`, then stop_child_locked.
bool stop_registered_runtime_for_profile(ManagedRwkvRuntimeRegistry& registry, std::string_view profile_id);

// Whether every listening socket that takes connections to `bind_host`:`port` is held by the
// process `pid` or a member of its process group, and at least one is.
bool listens_as_ours(pid_t pid, std::string_view bind_host, std::uint16_t port);

// "端口 N 已被其他进程占用，应答的不是本次启动的本地运行时。"
std::string port_taken_message(std::uint16_t port);

// Before the registered address is handed out again. Under the registry lock, as
// sidecar_exit_message. When a ready runtime no longer holds the listener on its port alone (another process took it
// over or shares it), ends the runtime with its group, clears pid, port and base address, and records the port message
// as the last error and `Failed`; that message is returned then. A runtime that ends within kEndingRuntimeWait of that
// is recorded as sidecar_exit_message records it instead, and nothing is returned.
inline constexpr std::chrono::milliseconds kEndingRuntimeWait{250};
std::optional<std::string> check_runtime_listener(RuntimeRecord& record);

// A snapshot of the record, as the status shows it.
struct ManagedRwkvProcessInfo {
  std::optional<std::string> profile_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> port;
  std::optional<std::string> base_url;
  std::optional<std::string> started_at;
  std::optional<std::string> last_error;
  bool cpu_fallback = false;
};

ManagedRwkvProcessInfo process_info_of(const RuntimeRecord& record);

inline constexpr std::string_view kRuntimeReadyMessage = "本地 RWKV 运行时已就绪。";
inline constexpr std::string_view kRuntimeReadyCpuFallbackMessage =
    "本地 RWKV 运行时已就绪（Vulkan 不可用，已回退到 CPU）。";

// Stops the registered runtime (with the exit check first), then sweeps stale runtimes of every
// enabled profile of this platform; the number of processes stopped, or the per-profile errors
// ("<id>: <error>") joined by "; ". The registered process is stopped even when a sweep fails.
// Defined with the stale clean-up (sidecar_cleanup.cpp).
[[nodiscard]] std::expected<std::size_t, std::string> shutdown_managed_rwkv_runtime(
    ManagedRwkvRuntimeRegistry& registry, commands::AppHandle& app);

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<ManagedRwkvRuntimeRegistry> kRuntimeRegistryState{"ManagedRwkvRuntimeRegistry"};

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvProcessInfo> {
  using T = velmora::managed_rwkv::ManagedRwkvProcessInfo;
  static constexpr std::string_view name = "ManagedRwkvProcessInfo";
  static constexpr auto fields =
      std::make_tuple(optional("profileId", &T::profile_id), optional("pid", &T::pid), optional("port", &T::port),
                      optional("baseUrl", &T::base_url), optional("startedAt", &T::started_at),
                      optional("lastError", &T::last_error), required("cpuFallback", &T::cpu_fallback));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvStartResult> {
  using T = velmora::managed_rwkv::ManagedRwkvStartResult;
  static constexpr std::string_view name = "ManagedRwkvStartResult";
  static constexpr auto fields = std::make_tuple(
      required("pid", &T::pid), required("port", &T::port), required("baseUrl", &T::base_url),
      required("startedAt", &T::started_at), required("command", &T::command), required("message", &T::message));
};

template <>
struct velmora::json::Codec<velmora::managed_rwkv::ManagedRwkvRuntimeState>
    : velmora::managed_rwkv::NamedEnumCodec<velmora::managed_rwkv::ManagedRwkvRuntimeState,
                                            velmora::managed_rwkv::runtime_state_json_name, 7> {};
