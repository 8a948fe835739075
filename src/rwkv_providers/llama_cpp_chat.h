// llama_cpp_chat.h: translating texts through a llama.cpp server's plain `/completion` endpoint.
//
// One POST per text, gathered in input order into one RwkvApiResult. Every failure is answered
// inside the result; the first failure in input order wins, the answer waits for every text's
// request to end, and the translations that did arrive ride along (RwkvApiResult::arrived).
// HTTP clients use no proxy at all (none configured and none from the environment). The
// sampling values are read from the environment anew for every request.
//
// A run talks to its server through one LlamaCppSession: its connections are kept between
// requests and batches, and when the server says how many slots it has (GET /props,
// `total_slots`) no more requests are in flight at once than that; the rest wait here, where
// the server's time-out does not run yet. Without a session (one-shot calls) or a slot count,
// all of a call's texts are in flight at once (the callers size the lists to the server's
// parallel slots). A session may serve one call at a time; calls without one share nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/json/record.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/endpoint_guard.h"

namespace velmora::rwkv_providers {

inline constexpr std::string_view kLlamaCppProvider = "llama-cpp-chat-completions";

// The body of one request, keys in this order.
struct LlamaCppCompletionRequest {
  std::string prompt;
  std::uint32_t n_predict = 1024;
  double temperature = 0.25;
  std::uint32_t top_k = 20;
  double top_p = 0.9;
  double min_p = 0.05;
  double repeat_penalty = 1.18;
  std::uint32_t repeat_last_n = 192;
  bool penalize_nl = false;
  std::array<std::string, 4> stop;
  bool stream = false;
};

}  // namespace velmora::rwkv_providers

template <>
struct velmora::json::RecordTraits<velmora::rwkv_providers::LlamaCppCompletionRequest> {
  using T = velmora::rwkv_providers::LlamaCppCompletionRequest;
  static constexpr std::string_view name = "LlamaCppCompletionRequest";
  static constexpr auto fields = std::make_tuple(
      required("prompt", &T::prompt), required("n_predict", &T::n_predict), required("temperature", &T::temperature),
      required("top_k", &T::top_k), required("top_p", &T::top_p), required("min_p", &T::min_p),
      required("repeat_penalty", &T::repeat_penalty), required("repeat_last_n", &T::repeat_last_n),
      required("penalize_nl", &T::penalize_nl), required("stop", &T::stop), required("stream", &T::stream));
};

namespace velmora::rwkv_providers {

// The variable `name` by the integer rule: trimmed, an optional "+", ASCII digits only, within
// 32 bits and not 0; otherwise `fallback`.
std::uint32_t env_u32_or_default(const platform::Environment& env, const char* name, std::uint32_t fallback);

// "<Source>: <cleaned text>\n\n<Target>:" and its four stop sequences, with the names of
// llama_cpp_language_name and the sampling values of the VELMORA_LLAMA_CPP_* variables of `env`
// (N_PREDICT, TEMPERATURE, TOP_K, TOP_P, MIN_P, REPEAT_PENALTY, REPEAT_LAST_N), each falling
// back to its default when unset or refused.
LlamaCppCompletionRequest new_llama_cpp_completion_request(std::string_view cleaned_text, std::string_view source_lang,
                                                           std::string_view target_lang,
                                                           const platform::Environment& env);
std::string serialize_llama_cpp_completion_request(const LlamaCppCompletionRequest& request);

// The base without its trailing "/"s, one "/", the path without its leading "/"s. Nothing else:
// no trimming, no scheme added.
std::string build_completion_url(std::string_view base_url, std::string_view path);

// The translation in a 2xx reply body (its `content`, trimmed), or an English error text: a
// reply that does not read, a cut completion ("...(truncated=true, stop_type=...)" or
// "...stop_type=limit)"), or "completion returned empty content".
std::expected<std::string, std::string> check_completion_response(std::string_view body);

// The trimmed message of an error body {"error":{"message":...}} or {"error":"..."}; none for
// any other body or an empty message.
std::optional<std::string> llama_cpp_error_message(std::string_view body);

class LlamaCppSession {
 public:
  // A client that keeps its connections, with `timeout_ms` per request, and the server's slot
  // count from GET <base>/props (asked once, within 2 s; a server without it gives none).
  // Its requests ask `guards`, which outlive it.
  static std::expected<LlamaCppSession, std::string> open(std::string_view base_url, std::uint64_t timeout_ms,
                                                          const rwkv_api::EndpointGuards& guards);

  const http::Client& client() const { return client_; }
  std::optional<std::size_t> slots() const { return slots_; }
  const rwkv_api::EndpointGuards& guards() const { return *guards_; }

 private:
  LlamaCppSession(http::Client client, std::optional<std::size_t> slots, const rwkv_api::EndpointGuards& guards)
      : client_(std::move(client)), slots_(slots), guards_(&guards) {}
  http::Client client_;
  std::optional<std::size_t> slots_;
  const rwkv_api::EndpointGuards* guards_;
};

// The `total_slots` of a /props reply body: a whole number from 1; none otherwise.
std::optional<std::size_t> llama_cpp_total_slots(std::string_view body);

// Translates `texts` from `source_lang` to `target_lang`. On success one non-empty translation
// per text, in input order, with the status of the last text's reply and the preview of the
// first one's. With a cancel flag, a request not yet sent fails with status 499 and one in
// flight is dropped within about 50 ms. An empty list answers at once without a request.
// Each request asks `guards` first. Callers: the llama.cpp text run, the one-shot and probe
// commands, the PDF unit translation.
rwkv_api::RwkvApiResult translate_llama_cpp_texts(const platform::Environment& env,
                                                  const rwkv_api::EndpointGuards& guards, std::string_view base_url,
                                                  std::span<const std::string> texts, std::string_view source_lang,
                                                  std::string_view target_lang, std::uint64_t timeout_ms,
                                                  const std::atomic<bool>* cancel = nullptr,
                                                  std::optional<std::string_view> log_context = std::nullopt);
// The same through a run's session (its client and its time-out).
rwkv_api::RwkvApiResult translate_llama_cpp_texts(const LlamaCppSession& session, const platform::Environment& env,
                                                  std::string_view base_url, std::span<const std::string> texts,
                                                  std::string_view source_lang, std::string_view target_lang,
                                                  const std::atomic<bool>* cancel = nullptr,
                                                  std::optional<std::string_view> log_context = std::nullopt);

}  // namespace velmora::rwkv_providers
