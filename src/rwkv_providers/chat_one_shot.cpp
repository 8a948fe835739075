/*
 * Answers one-off translation and probe requests by filling in default languages and handing the
 * texts to the llama.cpp or batch-chat sender, with a null cancel flag, so a call under way has no
 * flag to stop it. The llama.cpp calls go straight to the sender. The batch-chat calls set the
 * server's chat roles for the language pair first, and send texts only when that succeeded. Probes
 * take the same path as translations with two fixed sentences, so a probe that succeeds has made a
 * real translation.
 */
#include "rwkv_providers/chat_one_shot.h"

#include <chrono>
#include <string>
#include <vector>

#include "rwkv_api/one_shot.h"
#include "rwkv_providers/llama_cpp_chat.h"
#include "rwkv_providers/mobile_batch_chat.h"

namespace velmora::rwkv_providers {

namespace {

using rwkv_api::RwkvApiResult;

RwkvApiResult nothing_to_translate() {
  RwkvApiResult result;
  result.ok = true;
  result.message = "没有需要翻译的文本。";
  return result;
}

// Folds the error text of a failed roles request into a result, so callers get the same kind of
// answer whichever of the two requests failed.
RwkvApiResult roles_failure(std::string message, std::uint64_t latency_ms) {
  RwkvApiResult result;
  result.message = std::move(message);
  result.latency_ms = latency_ms;
  return result;
}

std::vector<std::string> probe_texts() {
  return {std::string(rwkv_api::kProbeSentences[0]), std::string(rwkv_api::kProbeSentences[1])};
}

}  // namespace

RwkvApiResult translate_rwkv_llama_cpp_chat_texts(const rwkv_api::RwkvLlamaCppChatTranslateRequest& r,
                                                  const platform::Environment& env,
                                                  const rwkv_api::EndpointGuards& guards) {
  if (r.source_texts.empty()) return nothing_to_translate();
  return translate_llama_cpp_texts(env, guards, r.base_url, r.source_texts, r.source_lang.value_or("en"),
                                   r.target_lang.value_or("zh-CN"), r.timeout_ms, nullptr, "llama-cpp-adhoc");
}

RwkvApiResult probe_rwkv_llama_cpp_chat(const rwkv_api::RwkvLlamaCppChatProbeRequest& r,
                                        const platform::Environment& env, const rwkv_api::EndpointGuards& guards) {
  RwkvApiResult result =
      translate_llama_cpp_texts(env, guards, r.base_url, probe_texts(), r.source_lang.value_or("en"),
                                r.target_lang.value_or("zh-CN"), r.timeout_ms, nullptr, "llama-cpp-probe");
  // Only a success has its message replaced; a failure keeps the text that tells what went wrong.
  if (result.ok) result.message = "llama.cpp 本地 /completion 探测成功。";
  return result;
}

RwkvApiResult translate_rwkv_mobile_batch_chat_texts(const rwkv_api::RwkvMobileBatchChatTranslateRequest& r,
                                                     const platform::Environment& env,
                                                     const rwkv_api::EndpointGuards& guards) {
  if (r.source_texts.empty()) return nothing_to_translate();
  const std::string source = r.source_lang.value_or("en");
  const std::string target = r.target_lang.value_or("zh-CN");
  // The batch request below is given only the target language, so the source language reaches the
  // server through this step alone.
  if (auto roles = set_chat_roles_for_pair(r.base_url, r.timeout_ms, source, target, guards); !roles) {
    // This path takes no start time, so a roles failure reports 0 ms here.
    return roles_failure(std::move(roles).error(), 0);
  }
  return translate_batch_chat_texts(r.base_url, r.source_texts, target, r.timeout_ms, nullptr, "mobile-adhoc", env,
                                    guards);
}

RwkvApiResult probe_rwkv_mobile_batch_chat(const rwkv_api::RwkvMobileBatchChatProbeRequest& r,
                                           const platform::Environment& env, const rwkv_api::EndpointGuards& guards) {
  const std::string source = r.source_lang.value_or("en");
  const std::string target = r.target_lang.value_or("zh-CN");
  // Taken before the roles request, so a roles failure reports the time it took. The batch call's
  // result keeps its own latency.
  const auto start = std::chrono::steady_clock::now();
  if (auto roles = set_chat_roles_for_pair(r.base_url, r.timeout_ms, source, target, guards); !roles) {
    return roles_failure(std::move(roles).error(), rwkv_api::elapsed_ms(start));
  }
  RwkvApiResult result =
      translate_batch_chat_texts(r.base_url, probe_texts(), target, r.timeout_ms, nullptr, "mobile-probe", env, guards);
  if (result.ok) result.message = "RWKV 本地 /v1/batch/chat 探测成功。";
  return result;
}

}  // namespace velmora::rwkv_providers
