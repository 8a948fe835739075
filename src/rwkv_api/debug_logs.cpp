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
#include "platform/json/writer.h"
#include "platform/unicode.h"

namespace velmora::rwkv_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIoDebugVariable = "VELMORA_RWKV_IO_DEBUG";
constexpr const char* kPerfDebugVariable = "VELMORA_RWKV_PERF_DEBUG";
constexpr std::string_view kRedacted = "[redacted]";

std::atomic<bool> g_io_debug{false};
std::atomic<bool> g_performance{false};

void read_switches(const platform::Environment& env) {
  const bool io = env.flag(kIoDebugVariable);
  g_io_debug.store(io);
  g_performance.store(io || env.flag(kPerfDebugVariable));
}

// Opens (creating with mode 0600) the log file in the logs folder; -1 when anything fails.
int open_log(std::string_view file, int flags) {
  const std::optional<fs::path> dir = commands::app_logs_dir();
  if (!dir) return -1;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return -1;
  return ::open((*dir / file).c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
}

void append_line(std::string_view file, std::string line) {
  const int fd = open_log(file, O_APPEND);
  if (fd < 0) return;
  line.push_back('\n');
  // One write per record: lines of concurrent appends never mix.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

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
  if (fs::exists(path, ec)) ec = files::rename_path(path, *dir / prev_file);  // losing the old log is fine
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  commands::log_line(banner_head + path.string() + std::string(banner_tail));
}

void write_optional(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}
void write_optional(json::Writer& w, std::optional<std::string_view> v) {
  if (v) w.string(*v);
  else w.null();
}
void write_status(json::Writer& w, std::optional<std::uint16_t> status) {
  if (status) w.u64(*status);
  else w.null();
}
void write_strings(json::Writer& w, std::span<const std::string> items) {
  w.begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

std::uint64_t char_total(std::span<const std::string> texts) {
  std::uint64_t total = 0;
  for (const std::string& t : texts) total += unicode::scalar_count(t);
  return total;
}

}  // namespace

void load_rwkv_log_switches(const platform::Environment& env) { read_switches(env); }

bool rwkv_io_debug_enabled() { return g_io_debug.load(std::memory_order_relaxed); }

bool rwkv_performance_log_enabled() { return g_performance.load(std::memory_order_relaxed); }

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

void append_rwkv_io_debug_log(RwkvIoDebugLogEntry entry, const platform::Environment& env) {
  if (!rwkv_io_debug_enabled()) return;
  entry.timestamp_ms = env.unix_ms_now();
  std::string line;
  json::Writer w(line, json::Style::Compact);
  w.begin_object();
  w.key("timestampMs");
  w.u64(entry.timestamp_ms);
  w.key("provider");
  w.string(entry.provider);
  w.key("context");
  write_optional(w, entry.context);
  w.key("endpoint");
  write_optional(
      w, entry.endpoint ? std::optional<std::string>(http::redact_url_credentials(*entry.endpoint)) : std::nullopt);
  w.key("sourceLang");
  write_optional(w, entry.source_lang);
  w.key("targetLang");
  write_optional(w, entry.target_lang);
  w.key("statusCode");
  write_status(w, entry.status_code);
  w.key("ok");
  w.boolean(entry.ok);
  w.key("error");
  write_optional(w, entry.error);
  w.key("requestBody");
  w.value(entry.request_body);
  w.key("inputs");
  write_strings(w, entry.inputs);
  w.key("outputs");
  write_strings(w, entry.outputs);
  w.key("rawResponse");
  write_optional(w, entry.raw_response);
  w.end_object();
  append_line(kIoDebugLogFile, std::move(line));
}

void log_lightning_request_io(std::optional<std::string_view> context, std::string_view url,
                              std::string_view source_lang, std::string_view target_lang,
                              const LightningContentsRequest& body, std::string_view internal_token,
                              std::optional<std::uint16_t> status_code, bool ok, std::optional<std::string_view> error,
                              std::span<const std::string> translations, std::optional<std::string_view> raw_response,
                              const platform::Environment& env) {
  if (!rwkv_io_debug_enabled()) return;
  auto mask = [&](std::string_view text) { return mask_secrets(text, internal_token, body.password, kRedacted); };
  RwkvIoDebugLogEntry entry;
  entry.provider = std::string(kLightningProvider);
  if (context) entry.context = std::string(*context);
  entry.endpoint = std::string(url);
  entry.source_lang = std::string(source_lang);
  entry.target_lang = std::string(target_lang);
  entry.status_code = status_code;
  entry.ok = ok;
  if (error) entry.error = mask(*error);
  entry.request_body = serialize_lightning_request_for_log(body);
  entry.inputs = body.contents;
  entry.outputs.reserve(translations.size());
  for (const std::string& t : translations) entry.outputs.push_back(mask(t));
  if (raw_response) entry.raw_response = mask(*raw_response);
  append_rwkv_io_debug_log(std::move(entry), env);
}

void append_rwkv_performance_log(std::optional<std::string_view> context, std::string_view url,
                                 std::string_view source_lang, std::string_view target_lang,
                                 std::span<const std::string> source_texts, std::span<const std::string> translations,
                                 std::optional<std::uint16_t> status_code, bool ok,
                                 std::optional<std::string_view> error, const StageDurations& d,
                                 const platform::Environment& env) {
  if (!rwkv_performance_log_enabled()) return;
  std::string line;
  json::Writer w(line, json::Style::Compact);
  w.begin_object();
  w.key("timestampMs");
  w.u64(env.unix_ms_now());
  w.key("provider");
  w.string(kLightningProvider);
  w.key("context");
  write_optional(w, context);
  w.key("endpoint");
  w.string(http::redact_url_credentials(url));
  w.key("sourceLang");
  w.string(source_lang);
  w.key("targetLang");
  w.string(target_lang);
  w.key("batchSize");
  w.u64(source_texts.size());
  w.key("inputChars");
  w.u64(char_total(source_texts));
  w.key("outputChars");
  w.u64(char_total(translations));
  w.key("statusCode");
  write_status(w, status_code);
  w.key("ok");
  w.boolean(ok);
  w.key("error");
  write_optional(w, error);
  w.key("prepareRequestMs");
  w.u64(d.prepare_request_ms);
  w.key("httpSendMs");
  w.u64(d.http_send_ms);
  w.key("responseReadMs");
  w.u64(d.response_read_ms);
  w.key("responseParseMs");
  w.u64(d.response_parse_ms);
  w.key("latencyMs");
  w.u64(d.latency_ms);
  w.end_object();
  append_line(kPerformanceLogFile, std::move(line));
}

}  // namespace velmora::rwkv_api
