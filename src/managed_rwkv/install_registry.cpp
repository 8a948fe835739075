#include "managed_rwkv/install_registry.h"

#include <array>

#include "commands/app_handle.h"
#include "platform/json/reader.h"

namespace velmora::managed_rwkv {
namespace {

constexpr std::array<std::string_view, 9> kPhaseTexts{"idle",     "preflight", "downloading", "verifying", "extracting",
                                                      "writing-manifest", "done", "failed", "cancelled"};

}  // namespace

std::string_view phase_text(ManagedRwkvInstallPhase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

bool phase_in_progress(ManagedRwkvInstallPhase phase) {
  return phase >= ManagedRwkvInstallPhase::Preflight && phase <= ManagedRwkvInstallPhase::WritingManifest;
}

ManagedRwkvInstallProgress initial_managed_rwkv_install_progress() {
  ManagedRwkvInstallProgress p;
  p.message = "尚未开始下载。";
  return p;
}

ManagedRwkvInstallProgress snapshot_managed_rwkv_install_progress(InstallRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return registry.progress ? *registry.progress : initial_managed_rwkv_install_progress();
}

void emit_managed_rwkv_install_progress(app::AppHandle& app, InstallRegistry& registry) {
  const ManagedRwkvInstallProgress snapshot = snapshot_managed_rwkv_install_progress(registry);
  (void)app.emit_json(kInstallProgressEvent, json::write_text(snapshot, json::Style::Compact));
}

void set_managed_rwkv_install_progress(app::AppHandle& app, InstallRegistry& registry,
                                       const std::function<void(ManagedRwkvInstallProgress&)>& change) {
  {
    std::lock_guard lock(registry.mutex);
    if (!registry.progress) registry.progress = initial_managed_rwkv_install_progress();
    change(*registry.progress);
  }
  emit_managed_rwkv_install_progress(app, registry);
}

void mark_managed_rwkv_install_cancelled(InstallRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  if (!registry.progress) return;
  registry.progress->phase = ManagedRwkvInstallPhase::Cancelled;
  registry.progress->message = "安装已取消（可点击重试继续）。";
}

void mark_managed_rwkv_install_failed(InstallRegistry& registry, const std::string& error) {
  std::lock_guard lock(registry.mutex);
  if (!registry.progress) return;
  registry.progress->phase = ManagedRwkvInstallPhase::Failed;
  registry.progress->message = error;
  registry.progress->last_error = error;
}

void mark_managed_rwkv_install_done(InstallRegistry& registry, const std::string& message,
                                    std::uint64_t model_size_bytes) {
  std::lock_guard lock(registry.mutex);
  if (!registry.progress) registry.progress = initial_managed_rwkv_install_progress();
  registry.progress->phase = ManagedRwkvInstallPhase::Done;
  registry.progress->bytes_done = model_size_bytes;
  registry.progress->bytes_total = model_size_bytes;
  registry.progress->message = message;
  registry.progress->last_error.reset();
}

ManagedRwkvInstallCancelResult request_managed_rwkv_install_cancel(InstallRegistry& registry) {
  bool present = false;
  {
    std::lock_guard lock(registry.mutex);
    if (registry.cancel_flag) {
      registry.cancel_flag->store(true);
      present = true;
    }
  }
  if (present) return {true, "已请求取消，当前批次完成后退出。"};
  return {false, "当前没有正在进行的安装任务。"};
}

}  // namespace velmora::managed_rwkv

namespace velmora::json {

Status Codec<managed_rwkv::ManagedRwkvInstallPhase>::from_value(const Value& v, Phase& out) {
  if (!v.is_string()) return std::unexpected(invalid_type_message(v, "a string"));
  for (std::size_t i = 0; i < managed_rwkv::kPhaseTexts.size(); ++i) {
    if (managed_rwkv::kPhaseTexts[i] == v.as_string()) {
      out = static_cast<Phase>(i);
      return {};
    }
  }
  return std::unexpected("unknown variant `" + v.as_string() + "`");
}

}  // namespace velmora::json
