// commands.cpp: one call per subsystem's register_*_commands, in command table order.
#include "app/commands.h"

#include "app/local_data_reset.h"
#include "app/onboarding.h"
#include "app/pickers.h"

#include "app/remote_secrets.h"

#include "managed_pdf2zh/install_commands.h"
#include "managed_pdf2zh/worker_commands.h"

#include "rwkv_api/commands.h"
#include "rwkv_providers/commands.h"
#include "velmora_jobs/commands.h"
#include "velmora_jobs/document_commands.h"

namespace velmora::app {

void register_all_commands(CommandRegistry& registry) {
  register_onboarding_commands(registry);
  register_local_data_reset_commands(registry);
  register_picker_commands(registry);
  // Each subsystem declares `register_<subsystem>_commands(CommandRegistry&)` in its own
  // commands.h; add its call here when it lands (e.g. jobs::register_job_store_commands).
  jobs::register_job_store_commands(registry);
  jobs::register_document_commands(registry);
  rwkv_api::register_rwkv_api_commands(registry);
  rwkv_providers::register_chat_provider_commands(registry);
  register_remote_secrets_commands(registry);
  managed_pdf2zh::register_pdf2zh_install_commands(registry);
  managed_pdf2zh::register_pdf2zh_worker_commands(registry);
  (void)registry;
}

}  // namespace velmora::app
