// app_handle.h: what the core asks of the desktop shell, and the shared state objects.
//
// `AppHandle` is the application handle every command and hook receives: the two data folders,
// event emission, the windows by label, exit requests, the async run time and the seven shared
// state objects. The GTK shell implements it for the real program; a headless shell implements it
// for tools/velmora-invoke and for tests. Every operation may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_dirs.h"
#include "platform/environment.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velmora {
class AsyncRuntime;
namespace rwkv_api {
class RwkvTranslationRunRegistry;
}
namespace managed_rwkv {
class ManagedRwkvRuntimeRegistry;
class InstallRegistry;
}  // namespace managed_rwkv
namespace managed_pdf2zh {
class Pdf2zhInstallRegistry;
class WorkerState;
}  // namespace managed_pdf2zh
namespace jobs {
struct PdfJobHooks;
}
namespace pdf_pages {
class PdfTranslationCancelState;
class PngCache;
}  // namespace pdf_pages
}  // namespace velmora

namespace velmora::app {

// The seven shared state objects, built once at start-up in this order and alive until exit.
struct SharedStates {
  std::shared_ptr<rwkv_api::RwkvTranslationRunRegistry> run_registry;
  std::shared_ptr<managed_rwkv::ManagedRwkvRuntimeRegistry> runtime_registry;
  std::shared_ptr<managed_rwkv::InstallRegistry> install_registry;
  std::shared_ptr<managed_pdf2zh::Pdf2zhInstallRegistry> pdf2zh_install_registry;
  std::shared_ptr<managed_pdf2zh::WorkerState> worker_state;
  std::shared_ptr<pdf_pages::PdfTranslationCancelState> pdf_cancel_state;
  std::shared_ptr<pdf_pages::PngCache> png_cache;
  // Not a state of its own: what the job store calls for PDF jobs, built over the slot above.
  std::shared_ptr<const jobs::PdfJobHooks> pdf_job_hooks;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The roaming data folder (jobs, logs) and the local data folder (runtimes, engine pack,
  // onboarding state). Either may fail to resolve.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() const = 0;
  // The folder resources/ lies in (PDFium is looked up there): by default the running program's.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const { return app_dirs::resource_dir(); }

  // Sends an event with a JSON payload to every listener of every window.
  virtual std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) = 0;
  // The same with the payload as compact JSON text that this program wrote (a record in its
  // fields' order), which reaches the listeners as written: a parsed value would sort its keys.
  // By default it is parsed and sent through emit().
  virtual std::expected<void, std::string> emit_json(std::string_view event, std::string_view payload_json) {
    auto payload = json::parse(payload_json);
    if (!payload) return std::unexpected(std::move(payload).error());
    return emit(event, *payload);
  }

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;

  // Asks the application to exit with `code`; the run-event hook may hold the first one back.
  virtual void request_exit(int code) = 0;

  virtual AsyncRuntime& runtime() = 0;
  virtual SharedStates& states() = 0;

  // What the code asks of the world (settings, the waits tests shorten, free space): by default
  // the real process. A test's handle answers with its own.
  virtual const platform::Environment& environment() const { return platform::process_environment(); }
};

}  // namespace velmora::app
