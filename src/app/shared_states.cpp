// shared_states.cpp: the shared state objects, built in start-up order.
#include <memory>
#include <type_traits>
#include <utility>

#include "app/shared_states.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_registry.h"
#include "rwkv_api/endpoint_guard.h"
#include "rwkv_api/run_registry.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/pdf_import.h"
#include "pdf_pages/pdf_pages_tables.h"
#include "pdf_pages/png_cache.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::app {
namespace {

// A state's constructor function may hand back the object itself or a pointer to it.
template <class T>
std::shared_ptr<T> shared(std::shared_ptr<T> state) {
  return state;
}
template <class T>
std::shared_ptr<T> shared(std::unique_ptr<T> state) {
  return std::shared_ptr<T>(std::move(state));
}
template <class T>
  requires(!std::is_pointer_v<T>)
std::shared_ptr<T> shared(T&& state) {
  return std::make_shared<std::remove_cvref_t<T>>(std::forward<T>(state));
}

}  // namespace

commands::StateStore make_shared_states() {
  commands::StateStore states;
  // Each object is built right before the next, in this order.
  // The job store's and the PDF pages' locks, caches and claims: every command of the app shares them.
  states.put(jobs::kStoreTablesState, std::make_shared<jobs::StoreTables>());
  states.put(pdf_pages::kPdfPagesTablesState, std::make_shared<pdf_pages::PdfPagesTables>());
  states.put(rwkv_api::kRunRegistryState, std::make_shared<rwkv_api::RwkvTranslationRunRegistry>());
  // Every provider's requests ask them; the runtime registry joins them while it lives.
  auto guards = std::make_shared<rwkv_api::EndpointGuards>();
  states.put(rwkv_api::kEndpointGuardsState, guards);
  // The real machine: loopback probes, this platform's PowerShell (none), the download limits.
  states.put(managed_rwkv::kRuntimeRegistryState,
             std::make_shared<managed_rwkv::ManagedRwkvRuntimeRegistry>(managed_rwkv::RuntimeEnvironment{}, guards));
  states.put(managed_rwkv::kInstallRegistryState, std::make_shared<managed_rwkv::InstallRegistry>());
  states.put(managed_pdf2zh::kPdf2zhInstallRegistryState, std::make_shared<managed_pdf2zh::Pdf2zhInstallRegistry>());
  states.put(managed_pdf2zh::kWorkerState, std::make_shared<managed_pdf2zh::WorkerState>());
  std::shared_ptr<pdf_pages::PdfTranslationCancelState> slot = shared(
      // Made before a test hands in its environment; the id only has to differ between sessions.
      pdf_pages::new_pdf_translation_cancel_state(platform::process_environment()));
  states.put(pdf_pages::kCancelState, slot);
  states.put(pdf_pages::kPngCacheState, std::make_shared<pdf_pages::PngCache>());
  // Not a state of its own: the slot as the job store sees it.
  states.put(jobs::kPdfJobHooksState, std::make_shared<const jobs::PdfJobHooks>(pdf_pages::make_pdf_job_hooks(slot)));
  return states;
}

}  // namespace velmora::app
