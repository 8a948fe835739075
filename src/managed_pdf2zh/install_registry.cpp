#include "managed_pdf2zh/install_registry.h"

#include "commands/app_handle.h"
#include "platform/http_client.h"
#include "platform/json/reader.h"

namespace velmora::managed_pdf2zh {

std::string_view phase_text(Pdf2zhInstallPhase phase) {
  switch (phase) {
    case Pdf2zhInstallPhase::Idle: return "idle";
    case Pdf2zhInstallPhase::Preflight: return "preflight";
    case Pdf2zhInstallPhase::Downloading: return "downloading";
    case Pdf2zhInstallPhase::Verifying: return "verifying";
    case Pdf2zhInstallPhase::Extracting: return "extracting";
    case Pdf2zhInstallPhase::Done: return "done";
    case Pdf2zhInstallPhase::Failed: return "failed";
    case Pdf2zhInstallPhase::Cancelled: return "cancelled";
  }
  return "idle";
}

bool is_active_phase(Pdf2zhInstallPhase phase) {
  return phase == Pdf2zhInstallPhase::Preflight || phase == Pdf2zhInstallPhase::Downloading ||
         phase == Pdf2zhInstallPhase::Verifying || phase == Pdf2zhInstallPhase::Extracting;
}

Pdf2zhInstallProgress initial_pdf2zh_install_progress() {
  Pdf2zhInstallProgress p;
  p.message = "尚未开始安装 PDF 版面处理组件。";
  return p;
}

Pdf2zhInstallProgress snapshot_pdf2zh_install_progress(Pdf2zhInstallRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return registry.progress ? *registry.progress : initial_pdf2zh_install_progress();
}

void emit_pdf2zh_install_progress(app::AppHandle& app, Pdf2zhInstallRegistry& registry) {
  const Pdf2zhInstallProgress snapshot = snapshot_pdf2zh_install_progress(registry);
  (void)app.emit_json(kInstallProgressEvent, json::write_text(snapshot, json::Style::Compact));
}

void mark_pdf2zh_install_done(Pdf2zhInstallRegistry& registry, std::string_view message) {
  update_pdf2zh_install_progress(registry, [&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Done;
    p.speed_bytes_per_sec = 0;
    p.message = std::string(message);
    p.last_error.reset();
  });
}

void mark_pdf2zh_install_failed(Pdf2zhInstallRegistry& registry, std::string_view error) {
  update_pdf2zh_install_progress(registry, [&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Failed;
    p.speed_bytes_per_sec = 0;
    p.message = std::string(error);
    p.last_error = std::string(error);
  });
}

void mark_pdf2zh_install_cancelled(Pdf2zhInstallRegistry& registry) {
  update_pdf2zh_install_progress(registry, [&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Cancelled;
    p.speed_bytes_per_sec = 0;
    p.message = std::string(kInstallCancelledMessage);
  });
}

Pdf2zhInstallCancelResult request_pdf2zh_install_cancel(Pdf2zhInstallRegistry& registry) {
  bool present = false;
  {
    std::lock_guard lock(registry.mutex);
    if (registry.cancel_flag) {
      registry.cancel_flag->store(true);
      present = true;
    }
  }
  if (present) return {true, "已请求取消 PDF 版面处理组件安装。"};
  return {false, "当前没有正在进行的 PDF 版面处理组件安装任务。"};
}

std::string redact_url_credentials(std::string_view url) { return http::redact_url_credentials(url, "***@"); }

}  // namespace velmora::managed_pdf2zh
