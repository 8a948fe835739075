/*
 * Translates a list of texts with one POST to a batch chat server, and holds the two helper calls
 * around it: asking which batch sizes the server supports and telling it the language pair. The
 * batch request itself names no language, so the pair reaches the server only through
 * set_chat_roles_for_pair. Roles and batches go through the same guarded, cancellable send step. A
 * translation then passes in order through status check, JSON parsing by choice index and the
 * answer check, and a failure at any of them fails the whole batch. Clients are created per call
 * and nothing is kept between calls.
 */
#include "rwkv_providers/mobile_batch_chat.h"

#include <chrono>
#include <exception>
#include <utility>

#include "commands/process_log.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/unicode.h"
#include "rwkv_api/answer_check.h"
#include "rwkv_api/debug_logs.h"
#include "rwkv_api/language_names.h"
#include "rwkv_api/lightning_protocol.h"
#include "rwkv_providers/text_preview.h"

namespace velmora::rwkv_providers {

struct SupportedBatchSizesResponse {
  std::vector<std::uint32_t> supported_batch_sizes;
};
struct BatchChatMessage {
  std::string content;
};
// One answer of the batch. `index` is the position of the conversation it belongs to, so the order
// of the choices in the reply does not matter.
struct BatchChatChoice {
  std::uint64_t index = 0;
  BatchChatMessage message;
};
struct BatchChatResponse {
  std::vector<BatchChatChoice> choices;
};

}  // namespace velmora::rwkv_providers

// These traits tie JSON keys to members for json::read_text. A key given here as required has to
// match the server's spelling, whatever the C++ member is called.
template <>
struct velmora::json::RecordTraits<velmora::rwkv_providers::SupportedBatchSizesResponse> {
  using T = velmora::rwkv_providers::SupportedBatchSizesResponse;
  static constexpr std::string_view name = "SupportedBatchSizesResponse";
  static constexpr auto fields = std::make_tuple(required("supported_batch_sizes", &T::supported_batch_sizes));
};
template <>
struct velmora::json::RecordTraits<velmora::rwkv_providers::BatchChatMessage> {
  using T = velmora::rwkv_providers::BatchChatMessage;
  static constexpr std::string_view name = "BatchChatMessage";
  static constexpr auto fields = std::make_tuple(required("content", &T::content));
};
template <>
struct velmora::json::RecordTraits<velmora::rwkv_providers::BatchChatChoice> {
  using T = velmora::rwkv_providers::BatchChatChoice;
  static constexpr std::string_view name = "BatchChatChoice";
  static constexpr auto fields = std::make_tuple(required("index", &T::index), required("message", &T::message));
};
template <>
struct velmora::json::RecordTraits<velmora::rwkv_providers::BatchChatResponse> {
  using T = velmora::rwkv_providers::BatchChatResponse;
  static constexpr std::string_view name = "BatchChatResponse";
  static constexpr auto fields = std::make_tuple(required("choices", &T::choices));
};

namespace velmora::rwkv_providers {

namespace {

using rwkv_api::RwkvApiResult;
using SteadyClock = std::chrono::steady_clock;

// The one text for a cancel, whether it is seen before sending, while the request is in flight or
// while the body is read.
constexpr std::string_view kCancelledMessage = "RWKV 翻译请求已取消。";
constexpr std::chrono::milliseconds kSizeQueryLimit{8'000};
// Sent once beside the conversations, not inside each of them.
constexpr std::uint32_t kMaxTokens = 1024;

// 200 to 299 inclusive; a redirect such as 302 that reaches the caller counts as a failure.
bool is_status_ok(std::uint16_t status) { return status >= 200 && status <= 299; }

// Proxy settings of the environment are ignored. The time-out belongs to the client, so calls with
// different limits need clients of their own.
std::expected<http::Client, std::string> new_client(std::uint64_t timeout_ms) {
  auto client = http::Client::create({.timeout_ms = timeout_ms, .use_environment_proxy = false});
  if (!client) return std::unexpected("无法创建 RWKV HTTP client: " + client.error());
  return client;
}

// Sets no bound on the reply size; translate_batch_chat_texts adds its own to the request
// afterwards.
http::Request json_post(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// The roles are language names, not "user" and "assistant": the source language speaks as the user
// and the target language as the assistant.
std::string serialize_chat_roles_request(std::string_view user_role, std::string_view assistant_role) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("user_role");
  w.string(user_role);
  w.key("assistant_role");
  w.string(assistant_role);
  w.end_object();
  return out;
}

// Each text becomes a conversation of its own with a single user message. The array keeps the
// input order, which is what lets a choice's index be matched to its text later.
std::string serialize_batch_chat_request(std::span<const std::string> cleaned_texts) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("conversations");
  w.begin_array();
  for (const std::string& text : cleaned_texts) {
    w.begin_object();
    w.key("messages");
    w.begin_array();
    w.begin_object();
    w.key("role");
    w.string("user");
    w.key("content");
    w.string(text);
    w.end_object();
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("max_tokens");
  w.u64(kMaxTokens);
  w.end_object();
  return out;
}

// Records one exchange whose body has arrived, good or bad. Sends and reads that fail earlier
// never get here. `sent_texts` are the cleaned texts that went to the server, not the caller's
// originals.
void log_batch_chat_io(std::optional<std::string_view> context, std::string_view url, std::string_view target_lang,
                       std::span<const std::string> sent_texts, std::uint16_t status, bool ok,
                       std::optional<std::string_view> error, std::span<const std::string> outputs,
                       std::string_view body, const platform::Environment& env) {
  if (!rwkv_api::rwkv_io_debug_enabled()) return;  // no copies of the texts for a log that is off
  rwkv_api::log_chat_request_io({.provider = kBatchChatProvider,
                                 .context = context,
                                 .url = url,
                                 .target_lang = target_lang,
                                 .inputs = {sent_texts.begin(), sent_texts.end()},
                                 .status = status,
                                 .ok = ok,
                                 .error = error,
                                 .outputs = {outputs.begin(), outputs.end()},
                                 .raw_response = body},
                                env);
}

}  // namespace

std::string join_base_url_path(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base_url);
  url += '/';
  url += path;
  return url;
}

// Turns each way a send can fail into an error text: a guard refusal, an exception derived from
// std::exception, a cancel or a transport error. An HTTP error status is not a failure here; the
// caller has to check it.
std::expected<http::Response, std::string> send_request_with_cancel(const http::Client& client,
                                                                    const http::Request& request,
                                                                    const std::atomic<bool>* cancel,
                                                                    const rwkv_api::EndpointGuards& guards) {
  // The managed runtime's port may have passed to another program since the address was given.
  if (auto refused = guards.refusal(request.url)) return std::unexpected(std::move(*refused));
  // A placeholder so that the result can be assigned inside the try block; it is either
  // overwritten by send or left behind through the catch.
  std::expected<http::Response, http::Error> sent = std::unexpected(http::Error{});
  try {
    sent = client.send(request, cancel);
  } catch (const std::exception& e) {
    commands::log_line("[rwkv-mobile] request task failed: " + std::string(e.what()));
    return std::unexpected("RWKV HTTP 请求任务失败: " + rwkv_api::exception_text(e));
  }
  if (sent) return std::move(*sent);
  // Tested before the guard is asked again, so a cancel is reported as a cancel and not as a
  // refused address.
  if (sent.error().kind == http::ErrorKind::Cancelled) {
    commands::log_line("[rwkv-cancel] send_request_with_cancel: cancel observed, aborting in-flight POST");
    return std::unexpected(std::string(kCancelledMessage));
  }
  // The guard's answer may have changed while the request was under way. If it refuses now, its
  // reason replaces the plain transport error.
  if (auto refused = guards.refusal(request.url)) return std::unexpected(std::move(*refused));
  commands::log_line("[rwkv-mobile] request failed: " + sent.error().message);
  return std::unexpected("RWKV HTTP 请求失败: " + sent.error().for_user());
}

// The counterpart of send_request_with_cancel for the body, with the same order of outcomes. The
// headers have already arrived, so the caller still knows the status when this fails.
std::expected<std::string, std::string> read_text_with_cancel(http::Response& response, const std::atomic<bool>* cancel,
                                                              http::Decoding decoding) {
  std::expected<std::string, http::Error> text = std::unexpected(http::Error{});
  try {
    text = response.read_text(cancel, decoding);
  } catch (const std::exception& e) {
    commands::log_line("[rwkv-mobile] reading the reply failed: " + std::string(e.what()));
    return std::unexpected("RWKV 响应读取任务失败: " + rwkv_api::exception_text(e));
  }
  if (text) return std::move(*text);
  if (text.error().kind == http::ErrorKind::Cancelled) {
    commands::log_line("[rwkv-cancel] read_text_with_cancel: cancel observed, aborting response body read");
    return std::unexpected(std::string(kCancelledMessage));
  }
  commands::log_line("[rwkv-mobile] reading the reply failed: " + text.error().message);
  return std::unexpected("无法读取 RWKV 响应: " + text.error().for_user());
}

// Success means at least one size, passed on in the server's order. No cancel flag is taken, so
// the client's time-out is what limits the wait.
std::expected<std::vector<std::uint32_t>, std::string> query_supported_batch_sizes(std::string_view base_url,
                                                                                   const platform::Environment& env) {
  auto client =
      new_client(static_cast<std::uint64_t>(env.wait(platform::Wait::batch_size_query, kSizeQueryLimit).count()));
  if (!client) return std::unexpected(std::move(client).error());
  const std::string url = join_base_url_path(base_url, kSupportedBatchSizesPath);
  http::Request request;
  request.method = "GET";
  request.url = url;
  auto response = client->send(request);
  if (!response) {
    // The base address may carry a user name and password; they are redacted before the URL goes
    // into a message.
    return std::unexpected("GET " + http::redact_url_credentials(url) + " 失败: " + response.error().for_user());
  }
  if (!is_status_ok(response->status())) {
    return std::unexpected(std::string(kSupportedBatchSizesPath) + " 返回 HTTP " + std::to_string(response->status()));
  }
  const std::string parse_failed = "解析 " + std::string(kSupportedBatchSizesPath) + " 响应失败: ";
  auto body = response->read_text();
  if (!body) return std::unexpected(parse_failed + body.error().for_user());
  auto sizes = json::read_text<SupportedBatchSizesResponse>(*body);
  if (!sizes) return std::unexpected(parse_failed + sizes.error());
  // An empty list parses well but would leave the caller nothing to choose from, so it becomes an
  // error.
  if (sizes->supported_batch_sizes.empty()) {
    return std::unexpected(std::string(kSupportedBatchSizesPath) + " 返回了空数组。");
  }
  return std::move(sizes->supported_batch_sizes);
}

// Has to use the same target language as the batch that follows: parse_batch_chat_response looks
// for a label built from the same language_name that is sent here as the assistant role.
std::expected<void, std::string> set_chat_roles_for_pair(std::string_view base_url, std::uint64_t timeout_ms,
                                                         std::string_view source_lang, std::string_view target_lang,
                                                         const rwkv_api::EndpointGuards& guards,
                                                         const std::atomic<bool>* cancel) {
  const std::string_view user_role = rwkv_api::language_name(source_lang);
  const std::string_view assistant_role = rwkv_api::language_name(target_lang);
  auto client = new_client(timeout_ms);
  if (!client) return std::unexpected(std::move(client).error());
  // The last check before the request is built: a run already cancelled leaves the server's roles
  // as they were. A null `cancel` means the call cannot be cancelled.
  if (cancel && cancel->load()) return std::unexpected(std::string(kCancelledMessage));

  const http::Request request =
      json_post(join_base_url_path(base_url, kChatRolesPath), serialize_chat_roles_request(user_role, assistant_role));
  auto response = send_request_with_cancel(*client, request, cancel, guards);
  if (!response) return std::unexpected(std::move(response).error());
  if (is_status_ok(response->status())) {
    // The server's answer to the roles is never looked at; a body that fails to arrive is fine.
    (void)response->read_bytes(cancel);
    // The status alone decides, so a cancel that arrives during the body read still counts as
    // success.
    return {};
  }
  // The server's own text is added to the error. If it cannot be read, the message still gives the
  // status and ends after the colon.
  auto body = response->read_text(cancel);
  return std::unexpected(std::string(kChatRolesPath) + " 返回 HTTP " + std::to_string(response->status()) + ": " +
                         body.value_or(std::string()));
}

// Puts each choice into the slot of its index and cuts off an echoed prompt. With the target name
// "English", the content "Bonjour\n\nEnglish: Hello " has the label "\nEnglish:" found and becomes
// "Hello". Content without the label is only trimmed.
std::expected<std::vector<std::string>, std::string> parse_batch_chat_response(std::string_view body,
                                                                               std::size_t expected_count,
                                                                               std::string_view target_name) {
  auto reply = json::read_text<BatchChatResponse>(body);
  if (!reply) return std::unexpected("JSON parse failed: " + reply.error());
  const std::string label = "\n" + std::string(target_name) + ":";
  // One slot per text sent. A slot that no choice fills stays empty and is handed on that way to
  // collect_choice_translations.
  std::vector<std::optional<std::string>> slots(expected_count);
  for (const BatchChatChoice& choice : reply->choices) {
    // Must come before the slot is written, as the index comes from the server. With 3 texts,
    // index 3 is skipped, and its content is not looked at either.
    if (choice.index >= expected_count) continue;
    std::string_view content = choice.message.content;
    if (const std::size_t at = content.find(label); at != std::string_view::npos) {
      content.remove_prefix(at + label.size());
    }
    content = unicode::trim(content);
    if (content.empty()) {
      // One empty answer rejects the whole reply, including choices already stored.
      return std::unexpected("choice " + std::to_string(choice.index) + " returned empty content");
    }
    // Copies the text, since `content` is only a view into `reply`. If an index appears twice, the
    // later choice wins.
    slots[choice.index] = std::string(content);
  }
  return rwkv_api::collect_choice_translations(std::move(slots));
}

// Sends all texts in one request and reports every handled failure inside the result, with the
// time counted from entry. The status is left out of a failure until response headers have
// arrived.
RwkvApiResult translate_batch_chat_texts(std::string_view base_url, std::span<const std::string> texts,
                                         std::string_view target_lang, std::uint64_t timeout_ms,
                                         const std::atomic<bool>* cancel, std::optional<std::string_view> log_context,
                                         const platform::Environment& env, const rwkv_api::EndpointGuards& guards) {
  const auto start = SteadyClock::now();
  // Answered before a client exists: success without translations, status or request.
  if (texts.empty()) {
    RwkvApiResult empty;
    empty.ok = true;
    empty.message = "没有需要翻译的文本。";
    return empty;
  }
  const std::string_view target_name = rwkv_api::language_name(target_lang);
  auto client = new_client(timeout_ms);
  if (!client) return new_failure_result(std::nullopt, start, {}, std::move(client).error());
  if (cancel && cancel->load()) return new_failure_result(std::nullopt, start, {}, std::string(kCancelledMessage));

  std::vector<std::string> cleaned;
  cleaned.reserve(texts.size());
  // Yields one cleaned text per input, so positions still match the caller's list. The request,
  // the reply bound, the answer check and the log all use these cleaned texts.
  for (const std::string& text : texts) cleaned.push_back(rwkv_api::collapse_repeated_punctuation(text));
  const std::string url = join_base_url_path(base_url, kBatchChatPath);
  http::Request request = json_post(url, serialize_batch_chat_request(cleaned));
  // The reply bound is derived from the texts of this batch and has to be set before the request
  // is sent.
  request.max_body_bytes = rwkv_api::reply_body_bound(cleaned);
  auto response = send_request_with_cancel(*client, request, cancel, guards);
  if (!response) return new_failure_result(std::nullopt, start, {}, std::move(response).error());
  const std::uint16_t status = response->status();
  // Text that does not decode is no answer; an error page is read as it comes.
  auto body =
      read_text_with_cancel(*response, cancel, is_status_ok(status) ? http::Decoding::Strict : http::Decoding::Lossy);
  // From here on a failure carries the status, even though the body did not arrive.
  if (!body) return new_failure_result(status, start, {}, std::move(body).error());

  if (!is_status_ok(status)) {
    log_batch_chat_io(log_context, url, target_lang, cleaned, status, false, "HTTP error", {}, *body, env);
    // The raw body goes into the result here and in the two failures below, so the caller can show
    // what the server answered.
    return new_failure_result(status, start, *body,
                              std::string(kBatchChatPath) + " 返回 HTTP " + std::to_string(status) + "。");
  }
  auto translations = parse_batch_chat_response(*body, texts.size(), target_name);
  if (!translations) {
    log_batch_chat_io(log_context, url, target_lang, cleaned, status, false, translations.error(), {}, *body, env);
    return new_failure_result(status, start, *body, "RWKV /v1/batch/chat 响应格式不可用: " + translations.error());
  }
  // A reply can be well formed and still be unusable; here the translations are compared with the
  // texts that were sent, and a returned reason fails the batch.
  if (auto refused = rwkv_api::answers_refusal(cleaned, *translations)) {
    log_batch_chat_io(log_context, url, target_lang, cleaned, status, false, *refused, {}, *body, env);
    return new_failure_result(status, start, *body, "RWKV /v1/batch/chat 返回的译文不可用: " + *refused);
  }
  // Has to stay ahead of the move into the result below, which empties `translations`.
  log_batch_chat_io(log_context, url, target_lang, cleaned, status, true, std::nullopt, *translations, *body, env);
  RwkvApiResult result;
  result.ok = true;
  result.status_code = status;
  result.translations = std::move(*translations);
  result.message = "RWKV /v1/batch/chat 已翻译 " + std::to_string(texts.size()) + " 条。";
  result.latency_ms = rwkv_api::elapsed_ms(start);
  return result;
}

}  // namespace velmora::rwkv_providers
