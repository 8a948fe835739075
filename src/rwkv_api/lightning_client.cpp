/*
 * Sends one batch of texts to the RWKV batch service as a single POST and turns the outcome into
 * an RwkvApiResult. Each call gets its own ServiceCall, run once: it builds the address and body,
 * asks the endpoint guards, then sends, reads and checks the reply. A step hands back either its
 * product or a finished failed result, which ends the run. Stage times gather in d_ along the way
 * and go out in one timing record, written by failure() or at the end of a success. The request
 * log gets a record only once a reply was read whole.
 */
#include "rwkv_api/lightning_client.h"

#include <chrono>
#include <exception>
#include <utility>

#include "commands/process_log.h"
#include "platform/http_client.h"
#include "rwkv_api/answer_check.h"
#include "rwkv_api/debug_logs.h"
#include "rwkv_api/lightning_protocol.h"

namespace velmora::rwkv_api {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCancelledMessage = "RWKV API 请求已取消。";

// Whole milliseconds, cut towards zero: 1.9 ms counts as 1. A negative span gives 0, because the
// cast to unsigned would turn -1 into a huge number.
std::uint64_t ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One call from start to result: the sender's steps, with the probe's three differences.
class ServiceCall {
 public:
  // Keeps a reference to `call` and the bare `cancel` pointer, so both must outlive run(). The
  // overall latency counts from here, not from the send.
  ServiceCall(const LightningCall& call, const std::atomic<bool>* cancel, bool probe)
      : c_(call), cancel_(cancel), probe_(probe), start_(SteadyClock::now()) {}

  RwkvApiResult run() {
    // Set before anything can fail, since each timing record names url_ through log_call().
    url_ = build_api_url(c_.base_url, c_.endpoint);
    const auto prepare_at = SteadyClock::now();
    body_ = new_lightning_request(c_.texts, c_.body_password, c_.source_lang, c_.target_lang);
    // Covers building the body only; turning it into JSON happens in send() and counts as send
    // time.
    d_.prepare_request_ms = elapsed_ms(prepare_at);

    auto client = http::Client::create({.timeout_ms = c_.timeout_ms, .use_environment_proxy = true});
    if (!client) {
      return failure(std::nullopt, "无法创建 RWKV API client: " + client.error(),
                     "unable to create the HTTP client: " + client.error());
    }
    // A call cancelled before this point ends without asking the guards or sending any text.
    if (cancel_ && cancel_->load())
      return failure(std::nullopt, std::string(kCancelledMessage), "cancelled before request");

    // The managed runtime's port may have passed to another program since the address was given.
    if (auto refused = c_.guards.refusal(url_)) return failure(std::nullopt, *refused, "refused: " + *refused);
    auto sent = send(*client);
    // The failed result is only passed on: failure() has already written its timing record, and a
    // second call would write another.
    if (!sent) return std::move(sent.error());
    const std::uint16_t status = sent->status();
    auto text = read(*sent, status);
    if (!text) return std::move(text.error());
    return answer(status, *text);
  }

 private:
  // The request sent, up to its reply's head; a failed result where none came.
  std::expected<http::Response, RwkvApiResult> send(const http::Client& client) {
    const auto send_at = SteadyClock::now();
    http::Request request;
    request.method = "POST";
    request.url = url_;
    request.headers = {
        {"X-Internal-Token", std::string(c_.internal_token)}, {"Content-Type", "application/json"}, {"Accept", "*/*"}};
    request.body = serialize_lightning_request(body_);
    request.max_body_bytes = reply_body_bound(c_.texts);

    // Starts as an error only so that it can be declared outside the try; send's own result
    // replaces it, and after a throw it is not read.
    std::expected<http::Response, http::Error> sent = std::unexpected(http::Error{});
    try {
      sent = client.send(request, cancel_);
    } catch (const std::exception& e) {
      // The stage time must be stored before the failed result is built, because failure() writes
      // d_ to the timing log at once.
      d_.http_send_ms = elapsed_ms(send_at);
      // The "task failed" wording is used only when a cancel flag was given; the probe, which has
      // none, gets the plain "request failed" one.
      return std::unexpected(request_failure(exception_text(e), e.what(), cancel_ != nullptr));
    }
    if (!sent) {
      d_.http_send_ms = elapsed_ms(send_at);
      if (sent.error().kind == http::ErrorKind::Cancelled) {
        return std::unexpected(failure(std::nullopt, std::string(kCancelledMessage), "cancelled during request"));
      }
      // Asked again after any error but a cancel: the local server may have gone since the first
      // question, and the guard's reason then replaces the library's.
      if (auto refused = c_.guards.refusal(url_)) {
        return std::unexpected(failure(std::nullopt, *refused, "refused: " + *refused));
      }
      return std::unexpected(request_failure(sent.error().for_user(), sent.error().message, false));
    }
    // Ends when the reply's head arrived, not when send returned; the time between the two counts
    // in neither this stage nor the read stage.
    d_.http_send_ms = ms_between(send_at, sent->head_arrived_at());
    return std::move(*sent);
  }

  // The reply's body as text; a failed result where it could not be read.
  std::expected<std::string, RwkvApiResult> read(http::Response& sent, std::uint16_t status) {
    const auto read_at = SteadyClock::now();
    std::expected<std::string, http::Error> text = std::unexpected(http::Error{});
    // Text that does not decode is no answer; an error page is read as it comes.
    const bool answered = status >= 200 && status <= 299;
    try {
      // The same undecodable bytes thus end a 200 here as a read failure, while a 500 goes on to
      // answer() and is reported as an HTTP error.
      text = sent.read_text(cancel_, answered ? http::Decoding::Strict : http::Decoding::Lossy);
    } catch (const std::exception& e) {
      d_.response_read_ms = elapsed_ms(read_at);
      const std::string message =
          (cancel_ ? "RWKV API 响应读取任务失败: " : "无法读取 RWKV API 响应: ") + exception_text(e);
      log_raw_cause(e.what());
      return std::unexpected(failure(status, message, message));
    }
    d_.response_read_ms = elapsed_ms(read_at);
    if (!text) {
      if (text.error().kind == http::ErrorKind::Cancelled) {
        // The status is kept, since the head had arrived before the cancel.
        return std::unexpected(failure(status, std::string(kCancelledMessage), std::string(kCancelledMessage)));
      }
      const std::string message = "无法读取 RWKV API 响应: " + text.error().for_user();
      log_raw_cause(text.error().message);
      // The probe's timing record gets the library's own words, a normal call's the message shown
      // to the user.
      return std::unexpected(
          failure(status, message, probe_ ? "unable to read response: " + text.error().message : message));
    }
    return std::move(*text);
  }

  // The result of a reply that was read whole: an HTTP error, a body that is no answer, or the
  // translations.
  RwkvApiResult answer(std::uint16_t status, const std::string& reply) {
    // Only 200 to 299 goes on to the parser; a 199 or 300 ends here, its body kept for the request
    // log.
    if (status < 200 || status > 299) {
      log_request(status, false, "HTTP error", {}, reply);
      return failure(status, "RWKV API 返回 HTTP " + std::to_string(status) + "。", "HTTP error", reply);
    }

    const auto parse_at = SteadyClock::now();
    auto parsed = parse_rwkv_api_response(reply, c_.texts.size());
    d_.response_parse_ms = elapsed_ms(parse_at);
    if (!parsed) {
      log_request(status, false, parsed.error(), {}, reply);
      return failure(status, "RWKV API 响应格式不可用: " + parsed.error(), parsed.error(), reply);
    }
    // One refusal fails the whole batch: the parsed translations are dropped, and the log record
    // carries the raw reply but no outputs.
    if (auto refused = answers_refusal(c_.texts, *parsed)) {
      log_request(status, false, *refused, {}, reply);
      return failure(status, "RWKV API 返回的译文不可用: " + *refused, *refused, reply);
    }

    RwkvApiResult result;
    result.ok = true;
    result.status_code = status;
    result.translations = std::move(*parsed);
    if (probe_) result.raw_response_preview = preview_raw_response(reply, c_.internal_token, c_.body_password);
    result.message = probe_ ? std::string("RWKV API 批量翻译探测成功。")
                            : "RWKV API 已翻译 " + std::to_string(c_.texts.size()) + " 条文本。";
    // Taken before the logs are written, so their file work is not counted, and copied to d_ so
    // that the result and the timing record agree.
    result.latency_ms = elapsed_ms(start_);
    d_.latency_ms = result.latency_ms;
    // Reads the translations from `result`, as `parsed` has been moved from.
    log_request(status, true, std::nullopt, result.translations, reply);
    append_rwkv_performance_log(log_call(), c_.texts, result.translations, {.status_code = status, .ok = true}, d_,
                                *c_.environment);
    return result;
  }

  // The url is a view of url_, so the returned value must not outlive this object.
  LightningLogCall log_call() const {
    return {.context = c_.log_context, .url = url_, .source_lang = c_.source_lang, .target_lang = c_.target_lang};
  }

  // Applied to error texts before they are logged, since the words of a server or library may
  // repeat the token or the password.
  std::string masked(std::string_view text) const {
    return mask_secrets(text, c_.internal_token, c_.body_password, "[redacted]");
  }

  // A failed result and its timing record; `reply` is the body when one was read.
  RwkvApiResult failure(std::optional<std::uint16_t> status, std::string message, std::string_view timing_error,
                        std::optional<std::string_view> reply = std::nullopt) {
    // An empty body that was read still counts as a reply: has_value() is true for "" and false
    // only when no body is passed.
    RwkvApiResult result = new_api_failure_result(status, reply.value_or(""), c_.internal_token, c_.body_password,
                                                  probe_ && reply.has_value(), std::move(message), start_);
    d_.latency_ms = result.latency_ms;
    // Needs a name of its own because the outcome below holds only a view of it.
    const std::string error = masked(timing_error);
    append_rwkv_performance_log(log_call(), c_.texts, {}, {.status_code = status, .ok = false, .error = error}, d_,
                                *c_.environment);
    return result;
  }

  // `cause` for the user, `raw` (the library's own words) for the timing record.
  RwkvApiResult request_failure(const std::string& cause, const std::string& raw, bool task_failed) {
    log_raw_cause(raw);
    if (task_failed) return failure(std::nullopt, "RWKV API 请求任务失败: " + cause, "request task failed: " + raw);
    return failure(std::nullopt, "RWKV API 请求失败: " + cause, "request failed: " + raw);
  }

  // Hands over the body and reply unmasked; log_lightning_request_io does the masking.
  void log_request(std::uint16_t status, bool ok, std::optional<std::string_view> error,
                   std::span<const std::string> translations, std::string_view reply) {
    log_lightning_request_io(log_call(), body_, c_.internal_token, {.status_code = status, .ok = ok, .error = error},
                             translations, reply, *c_.environment);
  }

  // The HTTP library's own words of a failure whose message says it in Chinese, for the log.
  void log_raw_cause(std::string_view raw) const {
    // Without a context the line reads "[rwkv-api] : " and then the cause.
    commands::log_line("[rwkv-api] " + std::string(c_.log_context.value_or("")) + ": " + masked(raw));
  }

  const LightningCall& c_;
  const std::atomic<bool>* cancel_;
  bool probe_;
  SteadyClock::time_point start_;
  std::string url_;
  LightningContentsRequest body_;
  // Stages not reached stay 0: a refusal before the send leaves the send, read and parse times at
  // 0.
  StageDurations d_;
};

}  // namespace

RwkvApiResult send_rwkv_api_batch(const LightningCall& call, const std::atomic<bool>* cancel) {
  return ServiceCall(call, cancel, false).run();
}

// With a null flag the probe cannot be cancelled by its caller; it runs until it has a result or
// the call's timeout ends it.
RwkvApiResult probe_rwkv_api_batch(const LightningCall& call) { return ServiceCall(call, nullptr, true).run(); }

}  // namespace velmora::rwkv_api
