// commands.h: the command handlers of the RWKV translation API and its text runs.
#pragma once

#include "commands/command.h"

namespace velmora::rwkv_api {

// start_rwkv_translation_run, get_rwkv_translation_run_status, cancel_rwkv_translation_run,
// translate_rwkv_texts_with_api and probe_rwkv_translation_api.
void register_rwkv_api_commands(app::CommandRegistry& registry);

}  // namespace velmora::rwkv_api
