// commands.h: the command handlers of the local chat providers.
#pragma once

#include "commands/command.h"

namespace velmora::rwkv_providers {

// start_rwkv_llama_cpp_chat_run, translate_rwkv_llama_cpp_chat_texts, probe_rwkv_llama_cpp_chat,
// start_rwkv_mobile_batch_chat_run, translate_rwkv_mobile_batch_chat_texts and
// probe_rwkv_mobile_batch_chat.
void register_chat_provider_commands(commands::CommandRegistry& registry);

}  // namespace velmora::rwkv_providers
