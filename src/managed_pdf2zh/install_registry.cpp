/*
 * Adapts the shared install tracker to the engine pack. The registry's constructor hands the
 * tracker its event name, its texts and the test for a running phase; the free functions then read
 * or change the one record through snapshot, update and emit. The three mark functions write an
 * end state into that record and send nothing, so a caller that wants listeners to see the end has
 * to emit afterwards.
 */
#include "managed_pdf2zh/install_registry.h"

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
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new phase lacks its text.
  return "idle";
}

bool phase_in_progress(Pdf2zhInstallPhase phase) {
  // The constructor passes this test to the tracker as `running`, so a new working phase has to be
  // added here as well as to phase_text.
  return phase == Pdf2zhInstallPhase::Preflight || phase == Pdf2zhInstallPhase::Downloading ||
         phase == Pdf2zhInstallPhase::Verifying || phase == Pdf2zhInstallPhase::Extracting;
}

namespace {
// Shared by the tracker and initial_pdf2zh_install_progress, so both give the same not-started
// text.
constexpr std::string_view kNotStarted = "尚未开始安装 PDF 版面处理组件。";
}  // namespace

Pdf2zhInstallRegistry::Pdf2zhInstallRegistry()
    : InstallTracker({.progress_event = kInstallProgressEvent,
                      .not_started = kNotStarted,
                      .already_running = "已有 PDF 版面处理组件安装任务在进行中。",
                      .cancel_requested = "已请求取消 PDF 版面处理组件安装。",
                      .nothing_to_cancel = "当前没有正在进行的 PDF 版面处理组件安装任务。",
                      .running = phase_in_progress}) {}

Pdf2zhInstallProgress initial_pdf2zh_install_progress() {
  Pdf2zhInstallProgress p;
  p.message = std::string(kNotStarted);
  return p;
}

Pdf2zhInstallProgress snapshot_pdf2zh_install_progress(Pdf2zhInstallRegistry& registry) { return registry.snapshot(); }

void emit_pdf2zh_install_progress(commands::AppHandle& app, Pdf2zhInstallRegistry& registry) { registry.emit(app); }

void set_pdf2zh_install_progress(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                 const std::function<void(Pdf2zhInstallProgress&)>& change) {
  // The update comes first because emit sends a snapshot of the stored record; the other way
  // round, listeners would get the state before this change.
  registry.update(change);
  registry.emit(app);
}

void mark_pdf2zh_install_done(Pdf2zhInstallRegistry& registry, std::string_view message) {
  registry.update([&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Done;
    p.speed_bytes_per_sec = 0;
    p.message = std::string(message);
    // Clears the error of an earlier failure, which would otherwise stay beside a finished phase.
    p.last_error.reset();
  });
}

void mark_pdf2zh_install_failed(Pdf2zhInstallRegistry& registry, std::string_view error) {
  registry.update([&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Failed;
    p.speed_bytes_per_sec = 0;
    p.message = std::string(error);
    // The same text goes into both fields: message replaces the last progress text, and last_error
    // keeps the cause.
    p.last_error = std::string(error);
  });
}

void mark_pdf2zh_install_cancelled(Pdf2zhInstallRegistry& registry) {
  registry.update([&](Pdf2zhInstallProgress& p) {
    p.phase = Pdf2zhInstallPhase::Cancelled;
    p.speed_bytes_per_sec = 0;
    p.message = std::string(kInstallCancelledMessage);
  });
}

Pdf2zhInstallCancelResult request_pdf2zh_install_cancel(Pdf2zhInstallRegistry& registry) {
  return registry.request_cancel();
}

std::string redact_url_credentials(std::string_view url) { return http::redact_url_credentials(url, "***@"); }

}  // namespace velmora::managed_pdf2zh
