/*
 * Writes two optional logs of provider calls, one JSON record per line: a full request and
 * response log and a timing log. Environment switches are read into two atomic flags, and the init
 * functions then move the previous log aside and start an empty one. The logging functions check
 * their flag first, build a record, redact the endpoint's credentials and append the line. Until
 * the switches are loaded both flags are false and nothing is logged. Failures to open or write a
 * log never reach the caller.
 */
#include "rwkv_api/debug_logs.h"

#include "platform/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "commands/process_log.h"
#include "platform/replace_file.h"
#include "platform/environment.h"
#include "platform/unicode.h"

namespace velmora::rwkv_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIoDebugVariable = "VELMORA_RWKV_IO_DEBUG";
constexpr const char* kPerfDebugVariable = "VELMORA_RWKV_PERF_DEBUG";
constexpr std::string_view kRedacted = "[redacted]";

// Atomic, so calls on several threads can test the flags while a load of the switches stores them.
std::atomic<bool> g_io_debug{false};
std::atomic<bool> g_performance{false};

void read_switches(const platform::Environment& env) {
  const bool io = env.flag(kIoDebugVariable);
  g_io_debug.store(io);
  // Full logging turns the timing log on as well: with only the first variable set both flags are
  // true, with only the second just this one.
  g_performance.store(io || env.flag(kPerfDebugVariable));
}

// Opens (creating with mode 0600) the log file in the logs folder; -1 when anything fails.
int open_log(std::string_view file, int flags) {
  const std::optional<fs::path> dir = commands::app_logs_dir();
  // With no logs folder there is nothing to open; append_line sees the negative value and drops
  // the record.
  if (!dir) return -1;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return -1;
  // The caller owns the descriptor and must close it. The caller's flags add the way of writing,
  // such as O_APPEND.
  return ::open((*dir / file).c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
}

// Opens and closes the file for each record, so no descriptor is held between calls, and a log
// deleted in the meantime is created again.
void append_line(std::string_view file, std::string line) {
  const int fd = open_log(file, O_APPEND);
  if (fd < 0) return;
  // Added before the write, so that the record and its line end go out in the same call.
  line.push_back('\n');
  // One write per record: lines of concurrent appends never mix.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Starts a fresh log for this run and keeps one earlier log under prev_file. Problems with the
// folder are reported to the process log and end the preparation, but do not fail the start-up.
void prepare_log(std::string_view tag, std::string_view file, std::string_view prev_file,
                 const std::string& banner_head, std::string_view banner_tail) {
  const std::optional<fs::path> dir = commands::app_logs_dir();
  if (!dir) {
    commands::log_line(std::string(tag) + " logs dir unavailable");
    return;
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    commands::log_line(std::string(tag) + " cannot create logs dir: " + ec.message());
    return;
  }
  const fs::path path = *dir / file;
  // Must come before the open below, whose O_TRUNC would otherwise empty the old log before it is
  // moved. If the move fails, the old content is cut off there.
  if (fs::exists(path, ec)) ec = files::rename_path(path, *dir / prev_file);  // losing the old log is fine
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open counts only for a newly created file; the fchmod also narrows one that
  // was still in place.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  commands::log_line(banner_head + path.string() + std::string(banner_tail));
}

// Counts Unicode scalars, not bytes: a three-byte Chinese character adds 1, and an invalid
// sequence adds 1 per maximal subpart.
std::uint64_t char_total(std::span<const std::string> texts) {
  std::uint64_t total = 0;
  for (const std::string& t : texts) total += unicode::scalar_count(t);
  return total;
}

// One line of the timing log.
struct PerformanceRecord {
  std::uint64_t timestamp_ms = 0;
  std::string provider;
  std::optional<std::string> context;
  std::string endpoint;
  std::string source_lang;
  std::string target_lang;
  // The number of source texts in the call, whereas the two counts below are characters summed
  // over all texts.
  std::uint64_t batch_size = 0;
  std::uint64_t input_chars = 0;
  std::uint64_t output_chars = 0;
  std::optional<std::uint16_t> status_code;
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t prepare_request_ms = 0;
  std::uint64_t http_send_ms = 0;
  std::uint64_t response_read_ms = 0;
  std::uint64_t response_parse_ms = 0;
  std::uint64_t latency_ms = 0;
};

}  // namespace
}  // namespace velmora::rwkv_api

// A specialization has to stand in a namespace enclosing json, so rwkv_api is closed before it and
// reopened after. It must also come before the write_text call on a PerformanceRecord further
// down, which uses it.
template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::PerformanceRecord> {
  using T = velmora::rwkv_api::PerformanceRecord;
  static constexpr std::string_view name = "PerformanceRecord";
  // Pairs each JSON key with its member. A new member of the record reaches the log only when it
  // is added here too; the std::optional members use optional().
  static constexpr auto fields = std::make_tuple(
      required("timestampMs", &T::timestamp_ms), required("provider", &T::provider), optional("context", &T::context),
      required("endpoint", &T::endpoint), required("sourceLang", &T::source_lang),
      required("targetLang", &T::target_lang), required("batchSize", &T::batch_size),
      required("inputChars", &T::input_chars), required("outputChars", &T::output_chars),
      optional("statusCode", &T::status_code), required("ok", &T::ok), optional("error", &T::error),
      required("prepareRequestMs", &T::prepare_request_ms), required("httpSendMs", &T::http_send_ms),
      required("responseReadMs", &T::response_read_ms), required("responseParseMs", &T::response_parse_ms),
      required("latencyMs", &T::latency_ms));
};

namespace velmora::rwkv_api {

void load_rwkv_log_switches(const platform::Environment& env) { read_switches(env); }

// Relaxed order is enough, as the flag only decides whether to log and publishes no other data.
bool rwkv_io_debug_enabled() { return g_io_debug.load(std::memory_order_relaxed); }

bool rwkv_performance_log_enabled() { return g_performance.load(std::memory_order_relaxed); }

// Loads the switches before testing them, and each init function refreshes both flags. When the
// log is off the function returns before touching any file, so earlier logs stay as they are.
void init_rwkv_io_debug_log(const platform::Environment& env) {
  load_rwkv_log_switches(env);
  if (!rwkv_io_debug_enabled()) return;
  prepare_log("[rwkv-io-debug]", kIoDebugLogFile, kIoDebugPrevFile,
              std::string("[rwkv-io-debug] enabled by ") + kIoDebugVariable +
                  "; writing full RWKV request bodies and responses to ",
              " (secrets are redacted)");
}

void init_rwkv_performance_log(const platform::Environment& env) {
  load_rwkv_log_switches(env);
  if (!rwkv_performance_log_enabled()) return;
  prepare_log("[rwkv-perf]", kPerformanceLogFile, kPerformancePrevFile,
              "[rwkv-perf] enabled; writing privacy-safe RWKV timing summaries to ", "");
}

// Takes the entry by value because it completes it: the time stamp and the redacted endpoint are
// set here, whatever the caller put there. It changes no other field, so text that needs masking
// must be masked before the call.
void append_rwkv_io_debug_log(RwkvIoDebugLogEntry entry, const platform::Environment& env) {
  if (!rwkv_io_debug_enabled()) return;
  entry.timestamp_ms = env.unix_ms_now();
  if (entry.endpoint) entry.endpoint = http::redact_url_credentials(*entry.endpoint);
  std::string line = json::write_text(entry, json::Style::Compact);
  append_line(kIoDebugLogFile, std::move(line));
}

void log_lightning_request_io(const LightningLogCall& call, const LightningContentsRequest& body,
                              std::string_view internal_token, const LoggedOutcome& outcome,
                              std::span<const std::string> translations, std::optional<std::string_view> raw_response,
                              const platform::Environment& env) {
  // append_rwkv_io_debug_log tests the flag again; testing here too spares copying and masking the
  // texts when the log is off.
  if (!rwkv_io_debug_enabled()) return;
  // Replaces the internal token and the request's password with the marker. Used below for the
  // error, the outputs and the raw response, since a server's reply can repeat what it was sent.
  auto mask = [&](std::string_view text) { return mask_secrets(text, internal_token, body.password, kRedacted); };
  RwkvIoDebugLogEntry entry;
  entry.provider = std::string(kLightningProvider);
  if (call.context) entry.context = std::string(*call.context);
  entry.endpoint = std::string(call.url);
  entry.source_lang = std::string(call.source_lang);
  entry.target_lang = std::string(call.target_lang);
  entry.status_code = outcome.status_code;
  entry.ok = outcome.ok;
  if (outcome.error) entry.error = mask(*outcome.error);
  entry.request_body = serialize_lightning_request_for_log(body);
  entry.inputs = body.contents;
  entry.outputs.reserve(translations.size());
  for (const std::string& t : translations) entry.outputs.push_back(mask(t));
  if (raw_response) entry.raw_response = mask(*raw_response);
  append_rwkv_io_debug_log(std::move(entry), env);
}

// Takes the call by value so that its input and output lists can be moved into the entry instead
// of copied. The source language and the request body are left unset.
void log_chat_request_io(ChatRequestIo call, const platform::Environment& env) {
  if (!rwkv_io_debug_enabled()) return;
  RwkvIoDebugLogEntry entry;
  entry.provider = std::string(call.provider);
  if (call.context) entry.context = std::string(*call.context);
  entry.endpoint = std::string(call.url);
  entry.target_lang = std::string(call.target_lang);
  entry.status_code = call.status;
  entry.ok = call.ok;
  if (call.error) entry.error = std::string(*call.error);
  entry.inputs = std::move(call.inputs);
  entry.outputs = std::move(call.outputs);
  entry.raw_response = std::string(call.raw_response);
  append_rwkv_io_debug_log(std::move(entry), env);
}

void append_rwkv_performance_log(const LightningLogCall& call, std::span<const std::string> source_texts,
                                 std::span<const std::string> translations, const LoggedOutcome& outcome,
                                 const StageDurations& d, const platform::Environment& env) {
  // Returns before the record is built, because counting characters walks through every source and
  // translated text.
  if (!rwkv_performance_log_enabled()) return;
  // The texts enter the record only as a batch size and character totals. The endpoint is redacted
  // here, as this record does not pass through append_rwkv_io_debug_log.
  PerformanceRecord record{
      .timestamp_ms = env.unix_ms_now(),
      .provider = std::string(kLightningProvider),
      .context = call.context ? std::optional<std::string>(*call.context) : std::nullopt,
      .endpoint = http::redact_url_credentials(call.url),
      .source_lang = std::string(call.source_lang),
      .target_lang = std::string(call.target_lang),
      .batch_size = source_texts.size(),
      .input_chars = char_total(source_texts),
      .output_chars = char_total(translations),
      .status_code = outcome.status_code,
      .ok = outcome.ok,
      .error = outcome.error ? std::optional<std::string>(*outcome.error) : std::nullopt,
      .prepare_request_ms = d.prepare_request_ms,
      .http_send_ms = d.http_send_ms,
      .response_read_ms = d.response_read_ms,
      .response_parse_ms = d.response_parse_ms,
      .latency_ms = d.latency_ms,
  };
  std::string line = json::write_text(record, json::Style::Compact);
  append_line(kPerformanceLogFile, std::move(line));
}

}  // namespace velmora::rwkv_api
