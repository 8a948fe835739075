// commands.h: the command handlers of the RWKV translation API and its text runs.
#pragma once

#include <expected>
#include <string>

#include "commands/command.h"
#include "rwkv_api/run_registry.h"

namespace velmora::rwkv_api {

// The results of the text runs and of the one-shot calls, shared with the chat providers. Both
// have writers of their own (no field table), so the front end types them by hand.
inline constexpr commands::TypeSpec kRunSnapshotResult = commands::returns_text("RwkvTranslationRunSnapshot");
inline constexpr commands::TypeSpec kApiResult = commands::returns_text("RwkvApiResult");

// A run's snapshot as the answer, or the registry's failure: an unknown id is run-not-found.
commands::CommandResult snapshot_answer(const std::expected<RwkvTranslationRunSnapshot, std::string>& snapshot);

// start_rwkv_translation_run, get_rwkv_translation_run_status, cancel_rwkv_translation_run,
// translate_rwkv_texts_with_api and probe_rwkv_translation_api.
void register_rwkv_api_commands(commands::CommandRegistry& registry);

}  // namespace velmora::rwkv_api
