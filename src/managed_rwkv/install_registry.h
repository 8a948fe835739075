// install_registry.h: the shared record of the runtime installation: the progress of the latest
// one, the cancel flag of the one in progress, and the records the install commands answer. The
// tracker's lock rule holds (see commands/install_tracker.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/install_tracker.h"
#include "commands/state_store.h"
#include "platform/json/record.h"

namespace velmora::managed_rwkv {

inline constexpr std::string_view kInstallProgressEvent = "managed-rwkv://install-progress";

enum class ManagedRwkvInstallPhase : std::uint8_t {
  Idle = 0,
  Preflight = 1,
  Downloading = 2,
  Verifying = 3,
  Extracting = 4,
  WritingManifest = 5,
  Done = 6,
  Failed = 7,
  Cancelled = 8,
};

std::string_view phase_text(ManagedRwkvInstallPhase phase);
// "preflight" to "writing-manifest": an installation counts as running.
bool phase_in_progress(ManagedRwkvInstallPhase phase);

using ManagedRwkvInstallProgress = commands::InstallProgress<ManagedRwkvInstallPhase>;

ManagedRwkvInstallProgress initial_managed_rwkv_install_progress();

// Shared state: at most one runtime installation at a time. Built with no progress and no
// cancel flag.
class InstallRegistry : public commands::InstallTracker<ManagedRwkvInstallPhase> {
 public:
  InstallRegistry();
};

using ManagedRwkvInstallResult = commands::InstallResult<ManagedRwkvInstallPhase>;
using ManagedRwkvInstallCancelResult = commands::InstallCancelResult<ManagedRwkvInstallPhase>;
using ManagedRwkvInstallLease = InstallRegistry::Lease;

// A copy of the progress, or the initial progress (not stored) when there is none.
ManagedRwkvInstallProgress snapshot_managed_rwkv_install_progress(InstallRegistry& registry);

// Emits a snapshot as "managed-rwkv://install-progress" to every window; emit errors are ignored.
void emit_managed_rwkv_install_progress(commands::AppHandle& app, InstallRegistry& registry);

// Changes fields under the lock (starting from the initial progress when there is none, which
// is then stored), releases it, then emits.
void set_managed_rwkv_install_progress(commands::AppHandle& app, InstallRegistry& registry,
                                       const std::function<void(ManagedRwkvInstallProgress&)>& change);

// The marks change only a present progress (mark done creates it first) and do not emit.
void mark_managed_rwkv_install_cancelled(InstallRegistry& registry);
void mark_managed_rwkv_install_failed(InstallRegistry& registry, const std::string& error);
// Both byte counts become `model_size_bytes` (the resolved model size); lastError is cleared.
void mark_managed_rwkv_install_done(InstallRegistry& registry, const std::string& message,
                                    std::uint64_t model_size_bytes);

// Sets the running installation's cancel flag, if there is one; never waits, never emits.
ManagedRwkvInstallCancelResult request_managed_rwkv_install_cancel(InstallRegistry& registry);

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<InstallRegistry> kInstallRegistryState{"InstallRegistry"};

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::Codec<velmora::managed_rwkv::ManagedRwkvInstallPhase> {
  using Phase = velmora::managed_rwkv::ManagedRwkvInstallPhase;
  static Status from_value(const Value& v, Phase& out);
  static Status read(TextReader& r, Phase& out) {
    std::string text;
    VELMORA_TRY(Codec<std::string>::read(r, text));
    return from_value(Value(text), out);
  }
  static void write(Writer& w, Phase v) { w.string(velmora::managed_rwkv::phase_text(v)); }
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallProgress> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallProgress;
  static constexpr std::string_view name = "ManagedRwkvInstallProgress";
  static constexpr auto fields = commands::install_progress_fields<T>();
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallResult> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallResult;
  static constexpr std::string_view name = "ManagedRwkvInstallResult";
  static constexpr auto fields = commands::install_result_fields<T>();
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallCancelResult> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallCancelResult;
  static constexpr std::string_view name = "ManagedRwkvInstallCancelResult";
  static constexpr auto fields = commands::install_cancel_result_fields<T>();
};
