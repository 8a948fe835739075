// chat_one_shot.h: translating a list of texts once, and probing a server with the two fixed
// probe sentences, through a llama.cpp server or an RWKV batch-chat server, outside any run.
// No job, no registry entry, no cancel flag; a failed translation is answered inside the
// result, never as an error. Missing languages default to "en" -> "zh-CN" (an empty code is
// kept). No state; thread-safe.
#pragma once

#include "platform/environment.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/endpoint_guard.h"
#include "rwkv_api/request_records.h"

namespace velmora::rwkv_providers {

// All texts at once (one request each); an empty list answers at once without a request.
// The sampling settings come from `env`.
rwkv_api::RwkvApiResult translate_rwkv_llama_cpp_chat_texts(const rwkv_api::RwkvLlamaCppChatTranslateRequest& request,
                                                            const platform::Environment& env,
                                                            const rwkv_api::EndpointGuards& guards);
// On success the message becomes "llama.cpp 本地 /completion 探测成功。".
rwkv_api::RwkvApiResult probe_rwkv_llama_cpp_chat(const rwkv_api::RwkvLlamaCppChatProbeRequest& request,
                                                  const platform::Environment& env,
                                                  const rwkv_api::EndpointGuards& guards);

// The chat roles, then all texts in one /v1/batch/chat request (no size query); an empty list
// answers at once, sending not even the roles. The request log reads `env`'s clock.
rwkv_api::RwkvApiResult translate_rwkv_mobile_batch_chat_texts(
    const rwkv_api::RwkvMobileBatchChatTranslateRequest& request, const platform::Environment& env,
    const rwkv_api::EndpointGuards& guards);
// On success the message becomes "RWKV 本地 /v1/batch/chat 探测成功。".
rwkv_api::RwkvApiResult probe_rwkv_mobile_batch_chat(const rwkv_api::RwkvMobileBatchChatProbeRequest& request,
                                                     const platform::Environment& env,
                                                     const rwkv_api::EndpointGuards& guards);

}  // namespace velmora::rwkv_providers
