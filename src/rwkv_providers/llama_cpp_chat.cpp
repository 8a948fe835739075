/*
 * Translates texts through a llama.cpp server's /completion endpoint, one request per text. Worker
 * threads take the texts in turn; each request cleans its text, builds a prompt with sampling
 * settings from the environment, sends it and checks the reply. The outcomes are then gathered in
 * input order into one result, where a single failure fails the whole but keeps the translations
 * that arrived. A session holds a client and the server's slot count for repeated calls, while the
 * overload without a session makes a client for its one call. Workers have all ended before a call
 * returns.
 */
#include "rwkv_providers/llama_cpp_chat.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>
#include <limits>
#include <utility>
#include <vector>
#include <algorithm>

#include "commands/process_log.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/unicode.h"
#include "rwkv_api/answer_check.h"
#include "rwkv_api/debug_logs.h"
#include "rwkv_api/language_names.h"
#include "rwkv_providers/text_preview.h"

namespace velmora::rwkv_providers {

// The part of a /completion reply that decides whether its text can be used;
// check_completion_response reads it.
struct CompletionResponse {
  std::string content;
  bool truncated = false;
  std::optional<std::string> stop_type;
};

}  // namespace velmora::rwkv_providers

template <>
struct velmora::json::RecordTraits<velmora::rwkv_providers::CompletionResponse> {
  using T = velmora::rwkv_providers::CompletionResponse;
  static constexpr std::string_view name = "CompletionResponse";
  static constexpr auto fields = std::make_tuple(
      defaulted("content", &T::content), defaulted("truncated", &T::truncated), optional("stop_type", &T::stop_type));
};

namespace velmora::rwkv_providers {

namespace {

using rwkv_api::RwkvApiResult;
using SteadyClock = std::chrono::steady_clock;

// Shared by the three places where a request can notice a stop: before sending, while sending and
// while reading the reply. The status that goes with it differs: 499, 599 or the one the server
// sent.
constexpr std::string_view kCancelledMessage = "RWKV 翻译请求已取消。";
// Statuses that stand for a missing reply.
constexpr std::uint16_t kNotSentStatus = 499;
constexpr std::uint16_t kSendFailedStatus = 599;

// Keeps an unset variable (nullopt) apart from a blank one (empty text after trimming). Both
// number readers treat the two alike and take their fallback.
std::optional<std::string> env_text(const platform::Environment& env, const char* name) {
  const std::optional<std::string> raw = env.text(name);
  if (!raw) return std::nullopt;
  return std::string(unicode::trim(*raw));
}

// A decimal number (optional sign, digits, fraction, exponent) that passes `accept`.
template <class Accept>
double env_f64_or_default(const platform::Environment& env, const char* name, double fallback, Accept accept) {
  auto text = env_text(env, name);
  if (!text || text->empty()) return fallback;
  std::string_view digits = *text;
  // from_chars takes no "+" of its own; "+-1" must not slip through.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return fallback;
  }
  // from_chars also reads "inf" and "nan"; the finiteness test below refuses them.
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "0.5x" stops early and takes the fallback, and so does
  // "1e999", which is out of range.
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  // Finiteness is tested on its own because a check such as v > 0 would let infinity through.
  if (!std::isfinite(value) || !accept(value)) return fallback;
  return value;
}

bool is_status_ok(std::uint16_t status) { return status >= 200 && status <= 299; }

struct Success {
  std::string translation;
  std::string preview;
  std::size_t index = 0;
  std::uint16_t status = 0;
};

// The body is filled only when a reply was read in full and then refused; for earlier failures it
// stays empty. The message is the complete text for the user.
struct Failure {
  std::uint16_t status = 0;
  std::string body;
  std::string message;
};

using LlamaCppCompletionOutcome = std::expected<Success, Failure>;

void log_llama_cpp_io(std::optional<std::string_view> context, std::string_view url, std::string_view target_lang,
                      std::string_view cleaned_text, std::uint16_t status, bool ok,
                      std::optional<std::string_view> error, std::optional<std::string_view> translation,
                      std::string_view body, const platform::Environment& env) {
  if (!rwkv_api::rwkv_io_debug_enabled()) return;  // no copies of the texts for a log that is off
  std::vector<std::string> outputs;
  if (translation) outputs.emplace_back(*translation);
  rwkv_api::log_chat_request_io({.provider = kLlamaCppProvider,
                                 .context = context,
                                 .url = url,
                                 .target_lang = target_lang,
                                 .inputs = {std::string(cleaned_text)},
                                 .status = status,
                                 .ok = ok,
                                 .error = error,
                                 .outputs = std::move(outputs),
                                 .raw_response = body},
                                env);
}

// The task of one text: cancel check, body, send, read, status, reply check.
LlamaCppCompletionOutcome request_llama_cpp_completion(const http::Client& client, const std::string& url,
                                                       const std::string& source_lang, const std::string& target_lang,
                                                       std::optional<std::string> context, const std::string& text,
                                                       std::size_t index, const std::atomic<bool>* cancel,
                                                       const platform::Environment* env,
                                                       const rwkv_api::EndpointGuards& guards) {
  // Runs when a worker takes the text, so after a stop the texts still waiting end here one by one
  // without a request.
  if (cancel && cancel->load()) return std::unexpected(Failure{kNotSentStatus, {}, std::string(kCancelledMessage)});
  // The managed runtime's port may have passed to another program since the address was given.
  if (auto refused = guards.refusal(url)) return std::unexpected(Failure{kNotSentStatus, {}, *refused});
  // The cleaned text, not the given one, goes into the prompt, the reply size bound, the answer
  // check and the log, so all four speak of the same input.
  const std::string cleaned = rwkv_api::collapse_repeated_punctuation(text);

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body =
      serialize_llama_cpp_completion_request(new_llama_cpp_completion_request(cleaned, source_lang, target_lang, *env));
  request.max_body_bytes = rwkv_api::reply_body_bound(std::span<const std::string>(&cleaned, 1));

  // Declared outside the try block so the code below can read it; the error inside is a
  // placeholder until send answers.
  std::expected<http::Response, http::Error> sent = std::unexpected(http::Error{});
  try {
    sent = client.send(request, cancel);
  } catch (const std::exception& e) {
    commands::log_line("[llama-cpp] request task failed: " + std::string(e.what()));
    // An exception becomes the outcome of this text alone, so the other texts' requests go on.
    return std::unexpected(
        Failure{kSendFailedStatus, {}, "llama.cpp HTTP 请求任务失败: " + rwkv_api::exception_text(e)});
  }
  if (!sent) {
    // Tested before the guards, so a stop is reported as a stop and not as a lost server.
    if (sent.error().kind == http::ErrorKind::Cancelled) {
      return std::unexpected(Failure{kSendFailedStatus, {}, std::string(kCancelledMessage)});
    }
    // No listener there: a managed runtime that lost its server says so, and is stopped.
    if (auto refused = guards.refusal(url)) return std::unexpected(Failure{kSendFailedStatus, {}, *refused});
    commands::log_line("[llama-cpp] request failed: " + sent.error().message);
    return std::unexpected(Failure{kSendFailedStatus, {}, "llama.cpp HTTP 请求失败: " + sent.error().for_user()});
  }
  const std::uint16_t status = sent->status();

  std::expected<std::string, http::Error> body = std::unexpected(http::Error{});
  try {
    // Text that does not decode is no answer; an error page is read as it comes.
    body = sent->read_text(cancel, is_status_ok(status) ? http::Decoding::Strict : http::Decoding::Lossy);
  } catch (const std::exception& e) {
    commands::log_line("[llama-cpp] reading the reply failed: " + std::string(e.what()));
    return std::unexpected(Failure{status, {}, "llama.cpp 响应读取任务失败: " + rwkv_api::exception_text(e)});
  }
  if (!body) {
    if (body.error().kind == http::ErrorKind::Cancelled) {
      return std::unexpected(Failure{status, {}, std::string(kCancelledMessage)});
    }
    commands::log_line("[llama-cpp] reading the reply failed: " + body.error().message);
    return std::unexpected(Failure{status, {}, "无法读取 llama.cpp 响应: " + body.error().for_user()});
  }

  // The status is judged before the body is parsed as a completion, since an error reply has
  // another shape and would only yield a misleading format error.
  if (!is_status_ok(status)) {
    log_llama_cpp_io(context, url, target_lang, cleaned, status, false, "HTTP error", std::nullopt, *body, *env);
    const auto found = llama_cpp_error_message(*body);
    std::string message = "llama.cpp /completion 返回 HTTP " + std::to_string(status);
    message += found ? ": " + *found : std::string("。");
    // The log line and the message are made first because the body is moved away here; the text
    // found in it is a copy and stays valid.
    return std::unexpected(Failure{status, std::move(*body), std::move(message)});
  }
  auto checked = check_completion_response(*body);
  if (!checked) {
    log_llama_cpp_io(context, url, target_lang, cleaned, status, false, checked.error(), std::nullopt, *body, *env);
    return std::unexpected(Failure{status, std::move(*body), "llama.cpp 响应格式不可用: " + checked.error()});
  }
  // A well-formed reply can still be refused as a translation, judged against the cleaned input it
  // answers.
  if (auto refused = rwkv_api::answer_refusal(cleaned, *checked)) {
    log_llama_cpp_io(context, url, target_lang, cleaned, status, false, *refused, std::nullopt, *body, *env);
    return std::unexpected(Failure{status, std::move(*body), "llama.cpp 返回的译文不可用: 译文" + *refused});
  }
  log_llama_cpp_io(context, url, target_lang, cleaned, status, true, std::nullopt, *checked, *body, *env);
  return Success{std::move(*checked), first_chars(*body), index, status};
}

// The texts' requests, at most `width` in flight at once: each worker takes the next text when
// its last one has ended. Every outcome is in by the return.
std::vector<LlamaCppCompletionOutcome> run_completions(
    std::span<const std::string> texts, std::size_t width, const http::Client& client, const std::string& url,
    std::string_view source_lang, std::string_view target_lang, std::optional<std::string_view> context,
    const std::atomic<bool>* cancel, const platform::Environment& env, const rwkv_api::EndpointGuards& guards) {
  // Sized up front so that each worker writes only to its own elements and the list needs no lock.
  // The failures put in here are placeholders that get overwritten.
  std::vector<LlamaCppCompletionOutcome> outcomes(texts.size(), std::unexpected(Failure{}));
  std::atomic<std::size_t> next{0};
  const std::string source(source_lang);
  const std::string target(target_lang);
  const std::optional<std::string> own_context = context ? std::optional<std::string>(*context) : std::nullopt;
  auto work = [&] {
    // The atomic counter gives each index to exactly one worker. With 5 texts and 2 workers,
    // indices 0 and 1 go first, and whichever worker ends first takes 2. A worker leaves once its
    // index reaches the number of texts.
    for (std::size_t i = next++; i < texts.size(); i = next++) {
      // An exception that escaped would be thrown again by get() below, and the outcomes of the
      // other texts would be lost with it.
      try {
        outcomes[i] =
            request_llama_cpp_completion(client, url, source, target, own_context, texts[i], i, cancel, &env, guards);
      } catch (const std::exception& e) {
        commands::log_line("[llama-cpp] request task failed: " + std::string(e.what()));
        outcomes[i] =
            std::unexpected(Failure{kSendFailedStatus, {}, "llama.cpp 请求任务失败: " + rwkv_api::exception_text(e)});
      }
    }
  };
  std::vector<std::future<void>> workers;
  // No more threads than texts: a width of 8 with 3 texts starts 3.
  for (std::size_t w = 0; w < std::min(width, texts.size()); ++w) {
    try {
      workers.push_back(std::async(std::launch::async, work));
    } catch (...) {
      break;  // the workers that did start take the rest
    }
  }
  // With no thread started, the calling thread handles the texts itself, one after another.
  if (workers.empty()) work();
  // Waiting is required, not just tidy: the workers hold references to this function's locals, the
  // outcome list among them.
  for (auto& worker : workers) worker.get();
  return outcomes;
}

// Merges the outcomes into one result. For a success, a failure with status 500 and a failure with
// status 404, the answer is the 500 failure, with the first translation in arrived and the other
// two places empty.
RwkvApiResult gather_completions(std::vector<LlamaCppCompletionOutcome> outcomes, SteadyClock::time_point start) {
  std::vector<std::string> translations(outcomes.size());
  std::vector<std::optional<std::string>> arrived(outcomes.size());
  bool any_arrived = false;
  std::optional<RwkvApiResult> failure;
  std::optional<std::uint16_t> status;
  std::string preview;
  // In input order, not in order of completion: the first failure in input order wins.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    LlamaCppCompletionOutcome& outcome = outcomes[i];
    if (outcome) {
      // Ends up as the status of the last success, while the preview is the first one that is not
      // empty.
      status = outcome->status;
      if (preview.empty()) preview = std::move(outcome->preview);
      // Copied before the move two lines down; in the other order this entry would hold a
      // moved-from string.
      arrived[i] = outcome->translation;
      any_arrived = true;
      translations[i] = std::move(outcome->translation);
    } else if (!failure) {
      failure =
          new_failure_result(outcome.error().status, start, outcome.error().body, std::move(outcome.error().message));
    }
  }
  if (failure) {
    // Set only when at least one text succeeded. It has one place per input text, so positions
    // still match the request.
    if (any_arrived) failure->arrived = std::move(arrived);
    return std::move(*failure);
  }
  RwkvApiResult result;
  result.ok = true;
  result.status_code = status;
  result.translations = std::move(translations);
  result.raw_response_preview = std::move(preview);
  result.message = "llama.cpp /completion 已翻译 " + std::to_string(outcomes.size()) + " 条。";
  result.latency_ms = rwkv_api::elapsed_ms(start);
  return result;
}

RwkvApiResult nothing_to_translate() {
  RwkvApiResult empty;
  empty.ok = true;
  empty.message = "没有需要翻译的文本。";
  return empty;
}

}  // namespace

// Reads a positive whole number. "+20" gives 20, while "0", "-5", "1.5" and "4294967296" give the
// fallback, so a setting cannot be switched to zero this way.
std::uint32_t env_u32_or_default(const platform::Environment& env, const char* name, std::uint32_t fallback) {
  auto text = env_text(env, name);
  if (!text || text->empty() || *text == "+") return fallback;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value stays far from overflow however long the text
    // is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return fallback;
  }
  return value == 0 ? fallback : static_cast<std::uint32_t>(value);
}

LlamaCppCompletionRequest new_llama_cpp_completion_request(std::string_view cleaned_text, std::string_view source_lang,
                                                           std::string_view target_lang,
                                                           const platform::Environment& env) {
  const std::string source(rwkv_api::llama_cpp_language_name(source_lang));
  const std::string target(rwkv_api::llama_cpp_language_name(target_lang));
  LlamaCppCompletionRequest r;
  // The prompt ends with the target language's label and a colon, so the model's natural
  // continuation is the translation itself.
  r.prompt = source + ": " + std::string(cleaned_text) + "\n\n" + target + ":";
  r.n_predict = env_u32_or_default(env, "VELMORA_LLAMA_CPP_N_PREDICT", 1024);
  // A value outside the range is replaced by the default, not clamped: 3 gives 0.25, not 2.
  r.temperature =
      env_f64_or_default(env, "VELMORA_LLAMA_CPP_TEMPERATURE", 0.25, [](double v) { return v >= 0 && v <= 2; });
  r.top_k = env_u32_or_default(env, "VELMORA_LLAMA_CPP_TOP_K", 20);
  r.top_p = env_f64_or_default(env, "VELMORA_LLAMA_CPP_TOP_P", 0.9, [](double v) { return v >= 0 && v <= 1; });
  r.min_p = env_f64_or_default(env, "VELMORA_LLAMA_CPP_MIN_P", 0.05, [](double v) { return v >= 0 && v <= 1; });
  // Zero is refused here, unlike for the settings above that accept it, and there is no upper
  // limit.
  r.repeat_penalty = env_f64_or_default(env, "VELMORA_LLAMA_CPP_REPEAT_PENALTY", 1.18, [](double v) { return v > 0; });
  r.repeat_last_n = env_u32_or_default(env, "VELMORA_LLAMA_CPP_REPEAT_LAST_N", 192);
  // A model that runs on past its translation tends to write another labelled line, so generation
  // ends at either label when it opens a new line. A translation with a line that itself begins
  // with such a label is cut there too.
  r.stop = {"\n\n" + source + ":", "\n" + source + ":", "\n\n" + target + ":", "\n" + target + ":"};
  return r;
}

std::string serialize_llama_cpp_completion_request(const LlamaCppCompletionRequest& r) {
  return json::write_text(r, json::Style::Compact);
}

// Joins the two parts with exactly one slash: "host//" and "/props" give "host/props". An empty
// path leaves a trailing slash.
std::string build_completion_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base_url);
  url += '/';
  url += path;
  return url;
}

std::expected<std::string, std::string> check_completion_response(std::string_view body) {
  auto reply = json::read_text<CompletionResponse>(body);
  if (!reply) return std::unexpected("JSON parse failed: " + reply.error());
  // A view into the parsed reply, so the return below has to make its own copy.
  const std::string_view content = unicode::trim(reply->content);
  auto cut = [](std::string_view truncated, std::string_view stop_type) {
    return "llama.cpp completion was truncated (truncated=" + std::string(truncated) +
           ", stop_type=" + std::string(stop_type) + ")";
  };
  // Truncation is tested before emptiness, so a reply cut off with no text is reported as cut off.
  // When the server gave no stop type, the message says "unknown".
  if (reply->truncated) return std::unexpected(cut("true", reply->stop_type.value_or("unknown")));
  // Generation that ran into its token limit may have stopped in mid-sentence, so the partial text
  // is refused even though the truncated flag is false.
  if (reply->stop_type == "limit") return std::unexpected(cut("false", "limit"));
  if (content.empty()) return std::unexpected(std::string("completion returned empty content"));
  return std::string(content);
}

// Understands {"error": {"message": "x"}} and {"error": "x"}, both giving "x". Other shapes, blank
// texts and bodies that are not JSON give nullopt, and the caller then reports the HTTP status
// alone.
std::optional<std::string> llama_cpp_error_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* error = parsed->find("error");
  if (error == nullptr) return std::nullopt;
  const json::Value* text = nullptr;
  if (const json::Value* m = error->is_object() ? error->find("message") : nullptr; m && m->is_string()) {
    text = m;
  } else if (error->is_string()) {
    text = error;
  }
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = unicode::trim(text->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Reads the number of parallel slots from a /props reply. A count of 8 gives 8 and 5000 is capped
// at 1024; a zero, a negative number or a string gives nullopt, which callers take as unknown.
std::optional<std::size_t> llama_cpp_total_slots(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* slots = parsed->find("total_slots");
  if (slots == nullptr || !slots->is_number() || slots->as_number().kind != json::Number::Kind::PosInt ||
      slots->as_number().u == 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(slots->as_number().u, 1024));
}

// Fails only when the completion client cannot be created. Trouble with the /props request merely
// leaves the slot count unknown.
std::expected<LlamaCppSession, std::string> LlamaCppSession::open(std::string_view base_url, std::uint64_t timeout_ms,
                                                                  const rwkv_api::EndpointGuards& guards) {
  auto client =
      http::Client::create({.timeout_ms = timeout_ms, .use_environment_proxy = false, .reuse_connections = true});
  if (!client) return std::unexpected("无法创建 llama.cpp HTTP client: " + client.error());
  std::optional<std::size_t> slots;
  const std::string url = build_completion_url(base_url, "/props");
  // A refused address gets no request at all; its completions say why.
  if (!guards.refusal(url)) {
    // A separate client with a 2000 ms limit, so a server slow to answer this side question does
    // not hold up the opening for the caller's full timeout.
    auto props = http::Client::create({.timeout_ms = 2000, .use_environment_proxy = false});
    // A client that could not be created is treated like a request that failed, so one test below
    // covers both.
    auto reply = props ? props->send({.method = "GET", .url = url}) : std::unexpected(http::Error{});
    if (reply && is_status_ok(reply->status())) {
      if (auto body = reply->read_text()) slots = llama_cpp_total_slots(*body);
    }
  }
  return LlamaCppSession(std::move(*client), slots, guards);
}

RwkvApiResult translate_llama_cpp_texts(const LlamaCppSession& session, const platform::Environment& env,
                                        std::string_view base_url, std::span<const std::string> texts,
                                        std::string_view source_lang, std::string_view target_lang,
                                        const std::atomic<bool>* cancel, std::optional<std::string_view> log_context) {
  const auto start = SteadyClock::now();
  if (texts.empty()) return nothing_to_translate();
  const std::string url = build_completion_url(base_url, "/completion");
  // The slot count limits the requests in flight: 10 texts on 4 slots run 4 at a time. With the
  // count unknown, all texts are sent at once.
  return gather_completions(run_completions(texts, session.slots().value_or(texts.size()), session.client(), url,
                                            source_lang, target_lang, log_context, cancel, env, session.guards()),
                            start);
}

RwkvApiResult translate_llama_cpp_texts(const platform::Environment& env, const rwkv_api::EndpointGuards& guards,
                                        std::string_view base_url, std::span<const std::string> texts,
                                        std::string_view source_lang, std::string_view target_lang,
                                        std::uint64_t timeout_ms, const std::atomic<bool>* cancel,
                                        std::optional<std::string_view> log_context) {
  const auto start = SteadyClock::now();
  if (texts.empty()) return nothing_to_translate();
  auto client = http::Client::create({.timeout_ms = timeout_ms, .use_environment_proxy = false});
  // No request was made, so the failure carries no status and an empty body.
  if (!client) return new_failure_result(std::nullopt, start, {}, "无法创建 llama.cpp HTTP client: " + client.error());
  const std::string url = build_completion_url(base_url, "/completion");
  // This overload never asks for the slot count: the width is the number of texts, and each text
  // may get its own thread.
  return gather_completions(
      run_completions(texts, texts.size(), *client, url, source_lang, target_lang, log_context, cancel, env, guards),
      start);
}

}  // namespace velmora::rwkv_providers
