// chat_runs.h: the two text runs over the local chat servers. Each translates the asked-for
// segments of one job into one translation file, batch after batch, rewriting the file after
// every change and reporting to the run registry, which the front end polls and may stop.
//
// Each answers only when its run has ended, with the snapshot of the registry operation that
// ended it; a failed batch (or, for the batch-chat run, a failed size query or roles request)
// ends the run as failed, which is an answer, not an error. The error text is answered for a
// blank run id, a failed read or write, or a failed registry operation.
#pragma once

#include <expected>
#include <string>

#include "commands/app_handle.h"
#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"

namespace velmora::rwkv_providers {

// Batches of `batchSize`, capped by the managed server's parallel slots (0 means the slots),
// planned by text length; one concurrent completion request per text of a batch.
std::expected<rwkv_api::RwkvTranslationRunSnapshot, std::string> run_llama_cpp_chat_translation(
    const commands::AppHandle& app, rwkv_api::RwkvTranslationRunRegistry& registry,
    const rwkv_api::RwkvLlamaCppChatRunStartRequest& request);

// Asks the server for its batch sizes (the largest caps `batchSize`; 0 means the largest) and
// sets its chat roles once, then sends each batch planned by text length as one batch chat.
std::expected<rwkv_api::RwkvTranslationRunSnapshot, std::string> run_mobile_batch_chat_translation(
    const commands::AppHandle& app, rwkv_api::RwkvTranslationRunRegistry& registry,
    const rwkv_api::RwkvMobileBatchChatRunStartRequest& request);

}  // namespace velmora::rwkv_providers
