/*
 * Gives the shared install tracker its texts and phases for this runtime, and wraps it in the
 * functions the installer and the commands call. Progress lives in the InstallRegistry; readers
 * get a snapshot, and writers pass a function that edits the record. Only the set and emit
 * functions notify windows, so a caller that uses a mark function has to emit afterwards for the
 * windows to see the final phase.
 */
#include "managed_rwkv/install_registry.h"

#include <array>

#include "platform/json/reader.h"

namespace velmora::managed_rwkv {
namespace {

// Indexed by the enum's numeric value, so the order must match ManagedRwkvInstallPhase:
// "extracting" is at index 4, the value of Extracting. A new phase needs its text at the same
// position.
constexpr std::array<std::string_view, 9> kPhaseTexts{
    "idle", "preflight", "downloading", "verifying", "extracting", "writing-manifest", "done", "failed", "cancelled"};
constexpr std::string_view kNotStarted = "尚未开始下载。";

}  // namespace

std::string_view phase_text(ManagedRwkvInstallPhase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

bool phase_in_progress(ManagedRwkvInstallPhase phase) {
  // Compares numeric values, 1 to 5, so a new working phase has to be placed between Preflight and
  // WritingManifest.
  return phase >= ManagedRwkvInstallPhase::Preflight && phase <= ManagedRwkvInstallPhase::WritingManifest;
}

InstallRegistry::InstallRegistry()
    : InstallTracker({.progress_event = kInstallProgressEvent,
                      .not_started = kNotStarted,
                      .already_running = "已有安装任务在进行中。",
                      .cancel_requested = "已请求取消，当前批次完成后退出。",
                      .nothing_to_cancel = "当前没有正在进行的安装任务。",
                      .running = phase_in_progress}) {}

ManagedRwkvInstallProgress initial_managed_rwkv_install_progress() {
  ManagedRwkvInstallProgress p;
  p.message = std::string(kNotStarted);
  return p;
}

ManagedRwkvInstallProgress snapshot_managed_rwkv_install_progress(InstallRegistry& registry) {
  return registry.snapshot();
}

void emit_managed_rwkv_install_progress(commands::AppHandle& app, InstallRegistry& registry) { registry.emit(app); }

void set_managed_rwkv_install_progress(commands::AppHandle& app, InstallRegistry& registry,
                                       const std::function<void(ManagedRwkvInstallProgress&)>& change) {
  // The update has to finish before the emit, which sends a snapshot of the stored progress.
  registry.update(change);
  registry.emit(app);
}

namespace {
bool present(const ManagedRwkvInstallProgress&) { return true; }
}  // namespace

void mark_managed_rwkv_install_cancelled(InstallRegistry& registry) {
  // Byte counts and last_error stay as they were, so the record still shows how far the
  // installation got.
  registry.update_if(present, [](ManagedRwkvInstallProgress& p) {
    p.phase = ManagedRwkvInstallPhase::Cancelled;
    p.message = "安装已取消（可点击重试继续）。";
  });
}

void mark_managed_rwkv_install_failed(InstallRegistry& registry, const std::string& error) {
  registry.update_if(present, [&](ManagedRwkvInstallProgress& p) {
    p.phase = ManagedRwkvInstallPhase::Failed;
    p.message = error;
    p.last_error = error;
  });
}

void mark_managed_rwkv_install_done(InstallRegistry& registry, const std::string& message,
                                    std::uint64_t model_size_bytes) {
  // Uses update rather than update_if, so the result is recorded even when no progress exists yet.
  registry.update([&](ManagedRwkvInstallProgress& p) {
    p.phase = ManagedRwkvInstallPhase::Done;
    p.bytes_done = model_size_bytes;
    p.bytes_total = model_size_bytes;
    p.message = message;
    // Clears the error an earlier failed attempt may have left.
    p.last_error.reset();
  });
}

ManagedRwkvInstallCancelResult request_managed_rwkv_install_cancel(InstallRegistry& registry) {
  return registry.request_cancel();
}

}  // namespace velmora::managed_rwkv

namespace velmora::json {

Status Codec<managed_rwkv::ManagedRwkvInstallPhase>::from_value(const Value& v, Phase& out) {
  if (!v.is_string()) return std::unexpected(invalid_type_message(v, "a string"));
  // The reverse of phase_text: the index of the matching text is the phase's value. The match is
  // exact, including case, and out is left untouched when nothing matches.
  for (std::size_t i = 0; i < managed_rwkv::kPhaseTexts.size(); ++i) {
    if (managed_rwkv::kPhaseTexts[i] == v.as_string()) {
      out = static_cast<Phase>(i);
      return {};
    }
  }
  return std::unexpected("unknown variant `" + v.as_string() + "`");
}

}  // namespace velmora::json
