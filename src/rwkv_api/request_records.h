// request_records.h: the `request` argument of the nine provider commands.
//
// Each record is a plain value read from the JSON of its command's `request` key, in the object
// form (keys in any order, unknown keys ignored, optional texts absent or null) or the array
// form (one element per key, in table order, null for an absent optional text). Reading checks
// shape and JSON types only: nothing is trimmed, defaulted or judged here. The records only
// travel inward; they are never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"

namespace velmora::rwkv_api {

// start_rwkv_translation_run
struct RwkvTranslationRunStartRequest {
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  // Ids, not texts: this record carries no source text, unlike the translate records below.
  std::vector<std::string> source_segment_ids;
  std::string base_url;
  std::string endpoint;
  std::string internal_token;
  std::string body_password;
  // The 0 is only an initial value. The key is required, so a 0 after reading was sent by the
  // caller.
  std::uint64_t timeout_ms = 0;
  // Only the source language may be missing in a run; the target is required here, while the
  // one-shot translation can do without both.
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::size_t batch_size = 0;
};

// translate_rwkv_texts_with_api
struct RwkvTranslationApiTranslateRequest {
  std::string base_url;
  std::string endpoint;
  std::string internal_token;
  std::string body_password;
  std::uint64_t timeout_ms = 0;
  // Unset means that the key was absent or null. translate_rwkv_texts_with_api then fills in the
  // default, so the difference from an empty text must survive reading.
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  // The order matters, since translations are returned by position. An empty list is valid and is
  // answered without a request.
  std::vector<std::string> source_texts;
};

// probe_rwkv_translation_api
struct RwkvTranslationApiProbeRequest {
  // Has no languages or texts, because probe_rwkv_translation_api supplies both itself.
  std::string base_url;
  std::string endpoint;
  std::string internal_token;
  std::string body_password;
  std::uint64_t timeout_ms = 0;
};

// The chat servers' records: the llama.cpp and batch-chat records of each kind share their keys
// and differ only in the name that reading failures carry.
struct ChatRunStartFields {
  // The keys of RwkvTranslationRunStartRequest without the endpoint, the token and the password.
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  std::vector<std::string> source_segment_ids;
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::size_t batch_size = 0;
};
struct ChatTranslateFields {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::vector<std::string> source_texts;
};
// Unlike the probe record above, this one lets the caller name the languages.
struct ChatProbeFields {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
};

// Distinct types rather than aliases: RecordTraits is specialized per type, and two aliases of one
// struct would define the same specialization twice. They add no members, so the field lists
// written for the base fit them all.
struct RwkvLlamaCppChatRunStartRequest : ChatRunStartFields {};
struct RwkvMobileBatchChatRunStartRequest : ChatRunStartFields {};
struct RwkvLlamaCppChatTranslateRequest : ChatTranslateFields {};
struct RwkvMobileBatchChatTranslateRequest : ChatTranslateFields {};
struct RwkvLlamaCppChatProbeRequest : ChatProbeFields {};
struct RwkvMobileBatchChatProbeRequest : ChatProbeFields {};

namespace detail {

// The order of the entries is the order of the array form, so a new key in the middle moves all
// later positions. Here an array has nine elements, and an absent source language is a null in the
// seventh place. The using lines are needed because this namespace does not see the json helpers,
// while the RecordTraits specializations do.
template <class T>
constexpr auto run_start_fields() {
  using json::optional;
  using json::required;
  return std::make_tuple(required("runId", &T::run_id), required("jobId", &T::job_id),
                         required("translationFileId", &T::translation_file_id),
                         required("sourceSegmentIds", &T::source_segment_ids), required("baseUrl", &T::base_url),
                         required("timeoutMs", &T::timeout_ms), optional("sourceLang", &T::source_lang),
                         required("targetLang", &T::target_lang), required("batchSize", &T::batch_size));
}
// Five elements in the array form, with the two languages third and fourth; the texts stay fifth
// even when both languages are null.
template <class T>
constexpr auto chat_translate_fields() {
  using json::optional;
  using json::required;
  return std::make_tuple(required("baseUrl", &T::base_url), required("timeoutMs", &T::timeout_ms),
                         optional("sourceLang", &T::source_lang), optional("targetLang", &T::target_lang),
                         required("sourceTexts", &T::source_texts));
}
// The first four entries of chat_translate_fields, in the same order, without the texts.
template <class T>
constexpr auto chat_probe_fields() {
  using json::optional;
  using json::required;
  return std::make_tuple(required("baseUrl", &T::base_url), required("timeoutMs", &T::timeout_ms),
                         optional("sourceLang", &T::source_lang), optional("targetLang", &T::target_lang));
}

}  // namespace detail

}  // namespace velmora::rwkv_api

template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::RwkvTranslationRunStartRequest> {
  using T = velmora::rwkv_api::RwkvTranslationRunStartRequest;
  static constexpr std::string_view name = "RwkvTranslationRunStartRequest";
  // Twelve elements in the array form, the optional source language being the tenth. The three
  // keys after `baseUrl` are what sets this list apart from run_start_fields, so an array for one
  // kind of run does not fit the other.
  static constexpr auto fields = std::make_tuple(
      required("runId", &T::run_id), required("jobId", &T::job_id),
      required("translationFileId", &T::translation_file_id), required("sourceSegmentIds", &T::source_segment_ids),
      required("baseUrl", &T::base_url), required("endpoint", &T::endpoint),
      required("internalToken", &T::internal_token), required("bodyPassword", &T::body_password),
      required("timeoutMs", &T::timeout_ms), optional("sourceLang", &T::source_lang),
      required("targetLang", &T::target_lang), required("batchSize", &T::batch_size));
};

template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::RwkvTranslationApiTranslateRequest> {
  using T = velmora::rwkv_api::RwkvTranslationApiTranslateRequest;
  static constexpr std::string_view name = "RwkvTranslationApiTranslateRequest";
  // Eight elements in the array form. The languages are sixth and seventh, and each needs a null
  // there when it is not given.
  static constexpr auto fields =
      std::make_tuple(required("baseUrl", &T::base_url), required("endpoint", &T::endpoint),
                      required("internalToken", &T::internal_token), required("bodyPassword", &T::body_password),
                      required("timeoutMs", &T::timeout_ms), optional("sourceLang", &T::source_lang),
                      optional("targetLang", &T::target_lang), required("sourceTexts", &T::source_texts));
};

template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::RwkvTranslationApiProbeRequest> {
  using T = velmora::rwkv_api::RwkvTranslationApiProbeRequest;
  static constexpr std::string_view name = "RwkvTranslationApiProbeRequest";
  // All five keys are required, so a caller without a token or password has to send an empty text
  // instead of leaving the key out.
  static constexpr auto fields =
      std::make_tuple(required("baseUrl", &T::base_url), required("endpoint", &T::endpoint),
                      required("internalToken", &T::internal_token), required("bodyPassword", &T::body_password),
                      required("timeoutMs", &T::timeout_ms));
};

// Used at global scope, since a specialization must be declared in a namespace that encloses its
// template. #Type makes the bare type name the record's name, which keeps the two chat kinds apart
// in reading failures. The expansion brings its own semicolon, so the uses below have none.
#define VELMORA_CHAT_REQUEST_TRAITS(Type, fields_fn)                                                \
  template <>                                                                                       \
  struct velmora::json::RecordTraits<velmora::rwkv_api::Type> {                                     \
    static constexpr std::string_view name = #Type;                                                 \
    static constexpr auto fields = velmora::rwkv_api::detail::fields_fn<velmora::rwkv_api::Type>(); \
  };

// Each record must be paired with the list of its own base. The compiler catches a list that names
// a missing member, such as chat_translate_fields for a probe record. It does not catch a list
// that is too short: chat_probe_fields for a translate record would compile and leave
// `source_texts` empty.
VELMORA_CHAT_REQUEST_TRAITS(RwkvLlamaCppChatRunStartRequest, run_start_fields)
VELMORA_CHAT_REQUEST_TRAITS(RwkvMobileBatchChatRunStartRequest, run_start_fields)
VELMORA_CHAT_REQUEST_TRAITS(RwkvLlamaCppChatTranslateRequest, chat_translate_fields)
VELMORA_CHAT_REQUEST_TRAITS(RwkvMobileBatchChatTranslateRequest, chat_translate_fields)
VELMORA_CHAT_REQUEST_TRAITS(RwkvLlamaCppChatProbeRequest, chat_probe_fields)
VELMORA_CHAT_REQUEST_TRAITS(RwkvMobileBatchChatProbeRequest, chat_probe_fields)

#undef VELMORA_CHAT_REQUEST_TRAITS
