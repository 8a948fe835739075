// lightning_protocol.h: the wire protocol of the RWKV batch translation service.
//
// One POST per batch to base + endpoint, with the headers `X-Internal-Token`, Content-Type
// "application/json" and Accept "*/*", and a compact JSON body holding one prompt per text and
// fixed sampling values. The reply is one JSON document with `choices`, or a stream of "data:"
// lines whose chunks carry `delta` (or `message`) pieces; both give one translation per prompt,
// placed by each choice's `index`. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/value.h"
#include "rwkv_api/api_result.h"

namespace velmora::rwkv_api {

// The request body. The sampling values are fixed; nothing changes them.
struct LightningContentsRequest {
  std::vector<std::string> contents;  // one prompt per text
  std::uint32_t max_tokens = 1024;
  double temperature = 1.0;
  std::uint32_t top_k = 1;
  double top_p = 0.0;
  double alpha_presence = 0.0;
  double alpha_frequency = 0.0;
  double alpha_decay = 0.99;
  bool stream = false;
  std::string password;  // always sent, empty when there is none
};

}  // namespace velmora::rwkv_api

template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::LightningContentsRequest> {
  using T = velmora::rwkv_api::LightningContentsRequest;
  static constexpr std::string_view name = "LightningContentsRequest";
  static constexpr auto fields = std::make_tuple(
      required("contents", &T::contents), required("max_tokens", &T::max_tokens),
      required("temperature", &T::temperature), required("top_k", &T::top_k), required("top_p", &T::top_p),
      required("alpha_presence", &T::alpha_presence), required("alpha_frequency", &T::alpha_frequency),
      required("alpha_decay", &T::alpha_decay), required("stream", &T::stream), required("password", &T::password));
};

namespace velmora::rwkv_api {

// base (trimmed, "http://" added when it holds no "://", trailing "/" removed) + "/" + endpoint
// (leading "/" removed). An empty endpoint gives a URL ending in "/".
std::string build_api_url(std::string_view base_url, std::string_view endpoint);

// "<source name>: <text, repeated punctuation collapsed>\n\n<target name>:", the text untrimmed.
std::string build_lightning_prompt(std::string_view text, std::string_view source_lang, std::string_view target_lang);
std::vector<std::string> build_lightning_prompts(std::span<const std::string> texts, std::string_view source_lang,
                                                 std::string_view target_lang);
LightningContentsRequest new_lightning_request(std::span<const std::string> texts, std::string_view body_password,
                                               std::string_view source_lang, std::string_view target_lang);

// Compact JSON, keys in the order of the record.
std::string serialize_lightning_request(const LightningContentsRequest& request);
// The body as a JSON value (members in key-name order) with a non-empty password replaced by
// "[redacted]", for the request log.
json::Value serialize_lightning_request_for_log(const LightningContentsRequest& request);

// Exactly `expected_count` translations, each trimmed and not empty, or an English error text.
std::expected<std::vector<std::string>, std::string> parse_rwkv_api_response(std::string_view body,
                                                                             std::size_t expected_count);
// The last steps of the two forms: the slots in order, or the first gap.
std::expected<std::vector<std::string>, std::string> collect_choice_translations(
    std::vector<std::optional<std::string>> slots);
std::expected<std::vector<std::string>, std::string> collect_stream_choice_translations(std::vector<std::string> slots);

// `text` with every occurrence of each non-empty secret replaced by `marker`.
std::string mask_secrets(std::string_view text, std::string_view internal_token, std::string_view body_password,
                         std::string_view marker);
// The body with the token and the password masked as "<redacted>", cut to 2000 characters.
std::string preview_raw_response(std::string_view body, std::string_view internal_token,
                                 std::string_view body_password);

// A failed result: no translations, the preview of `body` when `want_preview`, latency since
// `start`.
RwkvApiResult new_api_failure_result(std::optional<std::uint16_t> status_code, std::string_view body,
                                     std::string_view internal_token, std::string_view body_password, bool want_preview,
                                     std::string message, std::chrono::steady_clock::time_point start);

}  // namespace velmora::rwkv_api
