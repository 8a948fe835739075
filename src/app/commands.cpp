// commands.cpp: one call per subsystem's register_*_commands, in the order of the IPC surface.
#include "app/commands.h"

#include "app/local_data_reset.h"
#include "app/onboarding.h"
#include "app/pickers.h"

#include "app/remote_secrets.h"

#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/install_commands.h"
#include "managed_pdf2zh/worker_commands.h"
#include "managed_rwkv/install_commands.h"
#include "managed_rwkv/lifecycle_commands.h"
#include "pdf_runs/commands.h"
#include "rwkv_api/commands.h"
#include "rwkv_providers/commands.h"
#include "velmora_jobs/commands.h"
#include "velmora_jobs/document_commands.h"
#include "pdf_pages/page_commands.h"

namespace velmora::app {

void register_all_commands(commands::CommandRegistry& registry) {
  register_onboarding_commands(registry);
  register_local_data_reset_commands(registry);
  register_picker_commands(registry);
  jobs::register_job_store_commands(registry);
  jobs::register_document_commands(registry);
  // The page commands get a lookup function instead of a fixed path. It runs with the application
  // handle of the moment, which registration does not have, so the pack folder is worked out at
  // each call and not frozen at startup.
  pdf_pages::register_pdf_page_commands(registry,
                                        [](const commands::AppHandle& app) -> std::optional<std::filesystem::path> {
                                          // The same profile serves both steps, so the folders and
                                          // the interpreter path inside them belong to one
                                          // platform layout.
                                          const auto& profile = managed_pdf2zh::platform_pack_profile();
                                          auto paths = managed_pdf2zh::resolve_pdf2zh_app_paths(app, profile);
                                          // A failed folder lookup becomes an empty optional; its
                                          // error text is dropped here, so the caller learns only
                                          // that there is no interpreter path.
                                          if (!paths) return std::nullopt;
                                          return managed_pdf2zh::pack_python_path(*paths, profile);
                                        });
  rwkv_api::register_rwkv_api_commands(registry);
  rwkv_providers::register_chat_provider_commands(registry);
  managed_rwkv::register_managed_rwkv_install_commands(registry);
  managed_rwkv::register_managed_rwkv_lifecycle_commands(registry);
  register_remote_secrets_commands(registry);
  managed_pdf2zh::register_pdf2zh_install_commands(registry);
  managed_pdf2zh::register_pdf2zh_worker_commands(registry);
  pdf_runs::register_pdf_run_commands(registry);
  // Declares the event with a string payload under the alias "menu"; nothing is sent here.
  registry.add_event({.name = kMenuEvent, .alias = "menu", .payload = commands::returns<std::string>()});
}

}  // namespace velmora::app
