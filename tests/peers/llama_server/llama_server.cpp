/*
 * Answers completion requests with a deterministic or scripted reply and imitates a server with a
 * limited number of slots. handle records the request and picks its reply under mutex_, answers
 * the other endpoints and bad requests at once, and sends a completion on through the in-flight
 * count, an optional gate, the slot queue and the scripted delays. The gate and the queue share
 * mutex_ and in_flight_changed_, so a waiter must check its own condition again after each
 * wake-up. A reply is chosen on arrival, so scripts have to be set before the request is sent.
 */
#include "peers/llama_server/llama_server.h"

#include <algorithm>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velmora::peers {

namespace {

// Steps back over UTF-8 continuation bytes so that the cut never splits a character of valid text.
// In "xéy", four bytes long, position 2 is inside the é and the result is 1.
std::size_t middle(std::string_view text) {
  std::size_t pos = text.size() / 2;
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// Both views point into the prompt and must not outlive it.
struct Split {
  std::string_view text;
  std::string_view target;
};

// "English: Hello\n\nFrench:" gives the text "Hello" and the target "French". Using the first ": "
// and the last blank line lets the text itself contain either. The check on gap keeps the length
// from wrapping when the blank line comes before the text could start.
std::optional<Split> split_prompt(std::string_view prompt) {
  const std::size_t colon = prompt.find(": ");
  const std::size_t gap = prompt.rfind("\n\n");
  if (colon == std::string_view::npos || gap == std::string_view::npos || gap < colon + 2 || !prompt.ends_with(":")) {
    return std::nullopt;
  }
  return Split{prompt.substr(colon + 2, gap - colon - 2), prompt.substr(gap + 2, prompt.size() - gap - 3)};
}

}  // namespace

std::expected<std::unique_ptr<LlamaServer>, std::string> LlamaServer::start(LlamaServerOptions options) {
  std::unique_ptr<LlamaServer> server(new LlamaServer());
  // Set before the HTTP server starts, because handlers read slots_ without the lock and may run
  // at once.
  server->slots_ = options.slots;
  LlamaServer* raw = server.get();
  auto http = LoopbackHttpServer::start([raw](const HttpRequest& r, Connection& c) { raw->handle(r, c); }, options.port,
                                        ServerOptions{.backlog = options.backlog, .keep_alive = options.keep_alive});
  if (!http) return std::unexpected(std::move(http).error());
  server->http_ = std::move(*http);
  return server;
}

// Handlers reach this object through a plain pointer, so serving is stopped before its members are
// destroyed.
LlamaServer::~LlamaServer() {
  if (http_) http_->stop();
}

// The key must equal the text that prompt_text cuts out of the prompt, not the whole prompt. A
// second script for the same text replaces the first.
void LlamaServer::script_for(std::string text, LlamaReplyScript reply) {
  std::lock_guard lock(mutex_);
  scripts_.insert_or_assign(std::move(text), std::move(reply));
}

void LlamaServer::set_default(LlamaReplyScript reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

// Affects only GET /v1/models; completions are answered even while this time lies ahead.
void LlamaServer::set_loading_until(std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(mutex_);
  loading_until_ = until;
}

std::vector<LlamaRecordedRequest> LlamaServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LlamaServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Arms the gate in handle for one use: it opens when count completions are in flight or when a
// waiting one reaches the limit, and then stays open until set again.
void LlamaServer::hold_until_in_flight(std::size_t count, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  hold_count_ = count;
  hold_limit_ = limit;
}

std::size_t LlamaServer::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

std::optional<std::string> LlamaServer::prompt_text(std::string_view prompt) {
  auto split = split_prompt(prompt);
  if (!split) return std::nullopt;
  return std::string(split->text);
}

// The prompt "English: Hello\n\nFrench:" gives "[French] Hello"; one that cannot be split comes
// back whole after "[?] ".
std::string LlamaServer::fake_translation(std::string_view prompt) {
  auto split = split_prompt(prompt);
  if (!split) return "[?] " + std::string(prompt);
  return "[" + std::string(split->target) + "] " + std::string(split->text);
}

std::string LlamaServer::error_object_body(std::string_view message) {
  std::string out = "{\"error\":{\"code\":500,\"message\":";
  json::append_escaped(out, message);
  out += ",\"type\":\"server_error\"}}";
  return out;
}

std::string LlamaServer::error_string_body(std::string_view message) {
  std::string out = "{\"error\":";
  json::append_escaped(out, message);
  out += "}";
  return out;
}

// Hands out slots in order of arrival by ticket. It needs slots_ above 0, and after true the
// caller must give the slot back. False means the wait was given up and no slot is held.
bool LlamaServer::take_slot(Connection& connection) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  while (waiting_.front() != ticket || busy_slots_ >= slots_) {
    // The short limit lets the loop notice a client that has left even when no slot changes hands.
    in_flight_changed_.wait_for(lock, std::chrono::milliseconds(10));
    if (waiting_.front() == ticket && busy_slots_ < slots_) break;
    // The connection is checked without the lock so that other requests can go on. The queue may
    // change meanwhile, so the loop condition is tested again afterwards.
    lock.unlock();
    const bool gone = connection.client_gone() || !connection.sleep_for(std::chrono::milliseconds(0));
    lock.lock();
    if (gone) {
      // A ticket left behind would reach the front and block all those after it. The next in line
      // may be able to go now, hence the wake-up.
      std::erase(waiting_, ticket);
      in_flight_changed_.notify_all();
      return false;
    }
  }
  waiting_.pop_front();
  ++busy_slots_;
  // With another slot still free, the new front ticket can go at once.
  in_flight_changed_.notify_all();
  return true;
}

void LlamaServer::handle(const HttpRequest& request, Connection& connection) {
  LlamaRecordedRequest recorded{request.method, request.target, request.headers, request.body, {}, {}};
  const bool keep = connection.keeps_alive();
  // A body that does not parse is still recorded, just without prompt and text; sent to
  // /completion by POST, it gets the 400 below.
  if (auto parsed = json::parse(request.body); parsed && parsed->is_object()) {
    if (const json::Value* p = parsed->find("prompt"); p && p->is_string()) {
      recorded.prompt = p->as_string();
      recorded.text = prompt_text(p->as_string());
    }
  }
  LlamaReplyScript reply;
  bool loading = false;
  {
    std::lock_guard lock(mutex_);
    loading = std::chrono::steady_clock::now() < loading_until_;
    requests_.push_back(recorded);
    auto found = recorded.text ? scripts_.find(*recorded.text) : scripts_.end();
    reply = found != scripts_.end() ? found->second : default_reply_;
  }

  if (request.target == "/v1/models" && request.method == "GET" && loading) {
    connection.write(http_reply(
        503, "application/json",
        "{\"error\":{\"code\":503,\"message\":\"Loading model\",\"type\":\"unavailable_error\"}}", {}, keep));
    return;
  }
  if (request.target == "/v1/models" && request.method == "GET") {
    connection.write(http_reply(200, "application/json",
                                "{\"object\":\"list\",\"data\":[{\"id\":\"stand-in\",\"object\":\"model\"}]}", {},
                                keep));
    return;
  }
  // Without slots this path falls through to the 404.
  if (request.target == "/props" && request.method == "GET" && slots_ > 0) {
    connection.write(http_reply(200, "application/json",
                                "{\"default_generation_settings\":{\"n_ctx\":4096},\"total_slots\":" +
                                    std::to_string(slots_) + ",\"model_path\":\"stand-in.gguf\"}",
                                {}, keep));
    return;
  }
  if (request.target != "/completion") {
    connection.write(http_reply(404, "application/json", error_object_body("File Not Found"), {}, keep));
    return;
  }
  if (request.method != "POST") {
    connection.write(http_reply(405, "application/json", error_object_body("Method Not Allowed"), {}, keep));
    return;
  }
  if (!recorded.prompt) {
    connection.write(http_reply(400, "application/json", error_object_body("\"prompt\" must be provided"), {}, keep));
    return;
  }

  {
    std::unique_lock lock(mutex_);
    // Counted before the slot queue, so the maximum includes queued requests and can be higher
    // than slots_.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    if (hold_count_ > 0) {
      in_flight_changed_.notify_all();
      in_flight_changed_.wait_for(lock, hold_limit_, [&] { return hold_count_ == 0 || in_flight_ >= hold_count_; });
      // Clearing the count releases the others even if this request leaves flight before they
      // wake. With a count of 3, the third arrival opens the gate for the two that wait. A timeout
      // opens it in the same way.
      hold_count_ = 0;
      in_flight_changed_.notify_all();
    }
  }
  // A request leaves flight before the write that completes its reply: once the client has the
  // reply it may send the next one, which must not find this one still counted.
  struct Leave {
    LlamaServer* self;
    // Lets now() be called before the last write and again by the destructor while counting down
    // once. Early returns rely on the destructor.
    bool left = false;
    bool holds_slot = false;
    void now() {
      if (left) return;
      left = true;
      std::lock_guard lock(self->mutex_);
      --self->in_flight_;
      if (holds_slot) {
        --self->busy_slots_;
        self->in_flight_changed_.notify_all();
      }
    }
    ~Leave() { now(); }
  } leave{this};
  // A busy server queues the request until a slot is free; the client's clock runs meanwhile.
  if (slots_ > 0) {
    if (!take_slot(connection)) return;
    // Set only once the slot is held, so a request that gave up in the queue does not free a slot
    // it never had.
    leave.holds_slot = true;
  }

  // A hanging reply keeps its slot until the wait is broken off, so requests queued behind it have
  // one slot fewer.
  if (reply.hang) {
    while (connection.sleep_for(std::chrono::milliseconds(1000))) {}
    return;
  }
  if (reply.delay_before_head.count() > 0 && !connection.sleep_for(reply.delay_before_head)) return;

  std::string body;
  // A scripted body is sent as it is; content, truncated and stop_type then have no effect.
  if (reply.body) {
    body = *reply.body;
  } else {
    const std::string content = reply.content.value_or(fake_translation(*recorded.prompt));
    json::Writer w(body, json::Style::Compact);
    w.begin_object();
    w.key("content");
    w.string(content);
    w.key("id_slot");
    w.u64(0);
    w.key("stop");
    w.boolean(true);
    w.key("tokens_predicted");
    // The length in bytes serves as the token count: "[French] Hello" reports 14.
    w.u64(content.size());
    w.key("truncated");
    w.boolean(reply.truncated);
    w.key("stop_type");
    if (reply.stop_type) w.string(*reply.stop_type);
    else w.null();
    w.end_object();
  }
  // Announces the length of the whole body even when it is sent in two parts, so the client knows
  // that more is to come.
  const std::string head = http_reply_head(reply.status, "application/json", body.size(), {}, keep);
  if (reply.delay_inside_body.count() > 0) {
    const std::size_t cut = middle(body);
    if (!connection.write(head + body.substr(0, cut))) return;
    // Counted only after the first part was written, so a test that sees the count knows the reply
    // is under way.
    ++stalled_;
    if (!connection.sleep_for(reply.delay_inside_body)) return;
    leave.now();
    if (connection.write(body.substr(cut))) ++replied_;
    return;
  }
  leave.now();
  // Counts only completion replies whose last write succeeded.
  if (connection.write(head + body)) ++replied_;
}

}  // namespace velmora::peers
