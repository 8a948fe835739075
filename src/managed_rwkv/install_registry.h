// install_registry.h: the shared record of the runtime installation: the progress of the latest
// one, the cancel flag of the one in progress, and the records the install commands answer.
//
// Lock rule: `mutex` guards `progress` and the presence of `cancel_flag`; it is held only for
// short sections that wait on nothing, and never across an emit, a log line, a request or a file
// operation. The flag's value is read without the lock through the installation's own shared
// reference, so a cancel request never waits for a download chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json/record.h"

namespace velmora::app {
class AppHandle;
}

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
// "preflight" to "writing-manifest".
bool phase_in_progress(ManagedRwkvInstallPhase phase);

struct ManagedRwkvInstallProgress {
  ManagedRwkvInstallPhase phase = ManagedRwkvInstallPhase::Idle;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;
  std::uint64_t speed_bytes_per_sec = 0;
  std::optional<std::string> started_at;
  std::string message;
  std::optional<std::string> last_error;
};

ManagedRwkvInstallProgress initial_managed_rwkv_install_progress();

// Shared state: at most one runtime installation at a time. Built with both members empty.
class InstallRegistry {
 public:
  InstallRegistry() = default;

  std::mutex mutex;
  // The latest installation's progress; empty until the first is admitted. GUARDED_BY(mutex)
  std::optional<ManagedRwkvInstallProgress> progress;
  // The running installation's cancel flag; empty while none runs. GUARDED_BY(mutex)
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

struct ManagedRwkvInstallResult {
  bool ready = true;
  bool installed = false;
  ManagedRwkvInstallPhase phase = ManagedRwkvInstallPhase::Done;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;
  std::string message;
  std::string manifest_path;
};

struct ManagedRwkvInstallCancelResult {
  bool cancelled = false;
  std::string message;
};

// A copy of the progress, or the initial progress (not stored) when there is none.
ManagedRwkvInstallProgress snapshot_managed_rwkv_install_progress(InstallRegistry& registry);

// Emits a snapshot as "managed-rwkv://install-progress" to every window; emit errors are ignored.
void emit_managed_rwkv_install_progress(app::AppHandle& app, InstallRegistry& registry);

// Changes fields under the lock (starting from the initial progress when there is none, which
// is then stored), releases it, then emits.
void set_managed_rwkv_install_progress(app::AppHandle& app, InstallRegistry& registry,
                                       const std::function<void(ManagedRwkvInstallProgress&)>& change);

// The marks change only a present progress (mark done creates it first) and do not emit.
void mark_managed_rwkv_install_cancelled(InstallRegistry& registry);
void mark_managed_rwkv_install_failed(InstallRegistry& registry, const std::string& error);
// Both byte counts become `model_size_bytes` (the resolved model size); lastError is cleared.
void mark_managed_rwkv_install_done(InstallRegistry& registry, const std::string& message,
                                    std::uint64_t model_size_bytes);

// Sets the running installation's cancel flag, if there is one; never waits, never emits.
ManagedRwkvInstallCancelResult request_managed_rwkv_install_cancel(InstallRegistry& registry);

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
  static constexpr auto fields = std::make_tuple(
      required("phase", &T::phase), required("bytesDone", &T::bytes_done), required("bytesTotal", &T::bytes_total),
      optional("sourceUrl", &T::source_url), required("speedBytesPerSec", &T::speed_bytes_per_sec),
      optional("startedAt", &T::started_at), required("message", &T::message), optional("lastError", &T::last_error));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallResult> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallResult;
  static constexpr std::string_view name = "ManagedRwkvInstallResult";
  static constexpr auto fields = std::make_tuple(
      required("ready", &T::ready), required("installed", &T::installed), required("phase", &T::phase),
      required("bytesDone", &T::bytes_done), required("bytesTotal", &T::bytes_total),
      optional("sourceUrl", &T::source_url), required("message", &T::message),
      required("manifestPath", &T::manifest_path));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallCancelResult> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallCancelResult;
  static constexpr std::string_view name = "ManagedRwkvInstallCancelResult";
  static constexpr auto fields = std::make_tuple(required("cancelled", &T::cancelled), required("message", &T::message));
};
