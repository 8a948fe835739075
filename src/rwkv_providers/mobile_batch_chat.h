// mobile_batch_chat.h: the client of an RWKV batch-chat server, which answers several
// independent one-message chats in one request after being told which language names play the
// user and the assistant.
//
//   GET  /v1/batch/supported_batch_sizes   the batch sizes the server accepts
//   POST /v1/chat/roles                    {"user_role":..,"assistant_role":..}
//   POST /v1/batch/chat                    one conversation per text, max_tokens 1024
//
// Every operation builds its own HTTP client for its one request, with no proxy at all and one
// whole-request time-out (the caller's, or a fixed 8 s for the size query). With a cancel flag,
// a send or a body read is dropped within about 50 ms of the flag being set, with a
// "[rwkv-cancel] ..." line on standard error. Thread-safe; no state between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/http_client.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/endpoint_guard.h"

namespace velmora::rwkv_providers {

inline constexpr std::string_view kBatchChatProvider = "rwkv-mobile-batch-chat";
inline constexpr std::string_view kSupportedBatchSizesPath = "/v1/batch/supported_batch_sizes";
inline constexpr std::string_view kChatRolesPath = "/v1/chat/roles";
inline constexpr std::string_view kBatchChatPath = "/v1/batch/chat";

// The base without its trailing "/"s, one "/", the path without its leading "/"s; nothing
// trimmed, no scheme added ("" and "/v1/batch/chat" give "/v1/batch/chat").
std::string join_base_url_path(std::string_view base_url, std::string_view path);

// The sizes the server accepts, in reply order; a message on failure, an empty list included.
// Waits at most 8 seconds (env's Wait::batch_size_query), whatever the caller's time-out; it
// cannot be cancelled.
std::expected<std::vector<std::uint32_t>, std::string> query_supported_batch_sizes(std::string_view base_url,
                                                                                   const platform::Environment& env);

// Tells the server that language_name(source) is the user and language_name(target) the
// assistant. Any 2xx succeeds (the reply is not examined); another status fails with
// "/v1/chat/roles 返回 HTTP <status>: <body>".
std::expected<void, std::string> set_chat_roles_for_pair(std::string_view base_url, std::uint64_t timeout_ms,
                                                         std::string_view source_lang, std::string_view target_lang,
                                                         const rwkv_api::EndpointGuards& guards,
                                                         const std::atomic<bool>* cancel = nullptr);

// All `texts` in one /v1/batch/chat request; on success one translation per text, in input
// order, whatever the order of the reply's choices. Every failure is answered inside the result.
// An empty list answers at once without a request.
rwkv_api::RwkvApiResult translate_batch_chat_texts(std::string_view base_url, std::span<const std::string> texts,
                                                   std::string_view target_lang, std::uint64_t timeout_ms,
                                                   const std::atomic<bool>* cancel,
                                                   std::optional<std::string_view> log_context,
                                                   const platform::Environment& env,
                                                   const rwkv_api::EndpointGuards& guards);

// The reply's translations for `expected_count` conversations: each choice's content after its
// first "\n<target name>:" label (or whole), trimmed; choices beyond the count are skipped.
std::expected<std::vector<std::string>, std::string> parse_batch_chat_response(std::string_view body,
                                                                               std::size_t expected_count,
                                                                               std::string_view target_name);

// Sends `request` and waits for the reply's head, watching `cancel` when given. `guards` are
// asked before it goes and when it found no listener.
std::expected<http::Response, std::string> send_request_with_cancel(const http::Client& client,
                                                                    const http::Request& request,
                                                                    const std::atomic<bool>* cancel,
                                                                    const rwkv_api::EndpointGuards& guards);
// Reads the whole body as text, watching `cancel` when given; Strict refuses bytes that do not
// decode.
std::expected<std::string, std::string> read_text_with_cancel(http::Response& response, const std::atomic<bool>* cancel,
                                                              http::Decoding decoding = http::Decoding::Lossy);

}  // namespace velmora::rwkv_providers
