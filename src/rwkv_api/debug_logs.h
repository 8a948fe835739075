// debug_logs.h: the two optional JSON-lines logs of the calls to the translation servers.
//
// "rwkv-io-debug.jsonl" (request log): one record per call with the request body, the texts,
// the translations and the raw reply, secrets masked (the body password in the request, and
// the token and the password wherever the reply echoes them). "rwkv-performance.jsonl" (timing
// log): one record per call to the RWKV batch service with sizes, outcome and stage times, no
// text. Both live in the logs folder, are created with mode 0600 and are off unless switched on:
//   VELMORA_RWKV_IO_DEBUG on   -> the request log and the timing log
//   VELMORA_RWKV_PERF_DEBUG on -> the timing log
// On by the environment's rule for switches (platform::switch_word: "1", "on", "yes", "true"
// or "debug"), off otherwise. The switches are read from the environment the start-up hands the two init functions (or
// load_rwkv_log_switches); until then both logs are off.
//
// Nothing here fails or reports, except the start-up lines on standard error; a record that
// cannot be written is lost. No lock: each append opens the file, writes one line in one write
// and closes it, so records of concurrent calls never interleave.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "rwkv_api/lightning_protocol.h"

namespace velmora::rwkv_api {

inline constexpr std::string_view kIoDebugLogFile = "rwkv-io-debug.jsonl";
inline constexpr std::string_view kIoDebugPrevFile = "rwkv-io-debug.prev.jsonl";
inline constexpr std::string_view kPerformanceLogFile = "rwkv-performance.jsonl";
inline constexpr std::string_view kPerformancePrevFile = "rwkv-performance.prev.jsonl";
inline constexpr std::string_view kLightningProvider = "rwkv-lightning-contents";

bool rwkv_io_debug_enabled();
bool rwkv_performance_log_enabled();
// Reads both switches from `env` (again).
void load_rwkv_log_switches(const platform::Environment& env);

// Start-up: reads the switches from `env`; with the log on, the previous file becomes the
// ".prev" one, a new empty file is created, and a banner goes to standard error. Nothing when
// the log is off.
void init_rwkv_io_debug_log(const platform::Environment& env);
void init_rwkv_performance_log(const platform::Environment& env);

struct RwkvIoDebugLogEntry {
  std::uint64_t timestamp_ms = 0;  // set by the append
  std::string provider;
  std::optional<std::string> context;
  std::optional<std::string> endpoint;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::optional<std::uint16_t> status_code;
  bool ok = false;
  std::optional<std::string> error;
  json::Value request_body;  // null when none
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::string> raw_response;
};

// Appends `entry` (the caller masks its secrets), stamped by `env`'s clock, when the request log
// is on.
void append_rwkv_io_debug_log(RwkvIoDebugLogEntry entry, const platform::Environment& env);

// One RWKV batch call as both logs name it.
struct LightningLogCall {
  std::optional<std::string_view> context{};
  std::string_view url{};
  std::string_view source_lang{};
  std::string_view target_lang{};
};

// How a call ended, for the logs: the HTTP status when one came, and the error of a failure.
struct LoggedOutcome {
  std::optional<std::uint16_t> status_code{};
  bool ok = false;
  std::optional<std::string_view> error{};
};

// The request-log record of one RWKV batch call. Returns at once when the request log is off.
// The body password and `internal_token` are masked as "[redacted]" in the request body, the
// outputs, the error and the raw reply.
void log_lightning_request_io(const LightningLogCall& call, const LightningContentsRequest& body,
                              std::string_view internal_token, const LoggedOutcome& outcome,
                              std::span<const std::string> translations, std::optional<std::string_view> raw_response,
                              const platform::Environment& env);

// One call to a chat server, for the request log: no request body and no source language.
struct ChatRequestIo {
  std::string_view provider;
  std::optional<std::string_view> context;
  std::string_view url;
  std::string_view target_lang;
  std::vector<std::string> inputs;  // the texts as sent
  std::uint16_t status = 0;
  bool ok = false;
  std::optional<std::string_view> error;
  std::vector<std::string> outputs;  // the translations read, none when the reply was refused
  std::string_view raw_response;
};

// The request-log record of one chat call. Returns at once when the request log is off.
void log_chat_request_io(ChatRequestIo call, const platform::Environment& env);

struct StageDurations {
  std::uint64_t prepare_request_ms = 0;
  std::uint64_t http_send_ms = 0;
  std::uint64_t response_read_ms = 0;
  std::uint64_t response_parse_ms = 0;
  std::uint64_t latency_ms = 0;
};

// The timing record of one RWKV batch call, stamped by `env`'s clock, when the timing log is on.
void append_rwkv_performance_log(const LightningLogCall& call, std::span<const std::string> source_texts,
                                 std::span<const std::string> translations, const LoggedOutcome& outcome,
                                 const StageDurations& durations, const platform::Environment& env);

}  // namespace velmora::rwkv_api

template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::RwkvIoDebugLogEntry> {
  using T = velmora::rwkv_api::RwkvIoDebugLogEntry;
  static constexpr std::string_view name = "RwkvIoDebugLogEntry";
  static constexpr auto fields = std::make_tuple(
      required("timestampMs", &T::timestamp_ms), required("provider", &T::provider), optional("context", &T::context),
      optional("endpoint", &T::endpoint), optional("sourceLang", &T::source_lang),
      optional("targetLang", &T::target_lang), optional("statusCode", &T::status_code), required("ok", &T::ok),
      optional("error", &T::error), required("requestBody", &T::request_body), required("inputs", &T::inputs),
      required("outputs", &T::outputs), optional("rawResponse", &T::raw_response));
};
