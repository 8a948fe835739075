// llama_server.h: a loopback stand-in for a llama.cpp server.
//
// It speaks the two endpoints the client uses: POST /completion with a JSON body whose `prompt`
// is "<Source>: <text>\n\n<Target>:", answered with {"content":..,"truncated":..,"stop_type":..}
// (plus a few members the client ignores), and GET /v1/models for health. Its "translation" is
// a deterministic function of the prompt (`fake_translation`), never a real one. Replies can be
// scripted per text of the prompt (a delay, a status, an error body, a cut completion, no reply
// at all); other texts get the default reply. Every request is recorded, in arrival order.
//
// Like a llama.cpp server it listens with a backlog of 5 (its HTTP library's listen queue) and
// keeps connections alive between requests. With `slots` set it also works like one: at most
// that many completions at a time, the others waiting in arrival order for a free slot (their
// wait counts against the client's time-out, as there), and GET /props tells `total_slots`.
// Without slots every request is answered at once and /props is not there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/loopback_http_server.h"

namespace velmora::peers {

struct LlamaReplyScript {
  std::uint16_t status = 200;
  // Replaces the whole reply body, sent as is (error bodies, malformed replies).
  std::optional<std::string> body{};
  // Replaces the computed `content`.
  std::optional<std::string> content{};
  bool truncated = false;
  std::optional<std::string> stop_type = std::string("eos");  // none: written as null
  std::chrono::milliseconds delay_before_head{0};
  // The head and half the body, then this wait, then the rest.
  std::chrono::milliseconds delay_inside_body{0};
  // No reply at all: wait until the client leaves or the server stops.
  bool hang = false;
};

struct LlamaRecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> prompt;  // when the body carried one
  std::optional<std::string> text;    // the text inside the prompt
};

struct LlamaServerOptions {
  std::uint16_t port = 0;   // of 127.0.0.1; 0: an ephemeral one
  std::size_t slots = 0;    // 0: no limit, and no /props
  int backlog = 5;
  bool keep_alive = true;
};

class LlamaServer {
 public:
  static std::expected<std::unique_ptr<LlamaServer>, std::string> start(LlamaServerOptions options);
  // Listens on `port` of 127.0.0.1 (0: an ephemeral one), with the other options as they are.
  static std::expected<std::unique_ptr<LlamaServer>, std::string> start(std::uint16_t port = 0) {
    return start(LlamaServerOptions{.port = port});
  }
  ~LlamaServer();

  std::string base_url() const { return http_->base_url(); }
  std::uint16_t port() const { return http_->port(); }

  // The reply to every prompt whose text is `text`.
  void script_for(std::string text, LlamaReplyScript reply);
  void set_default(LlamaReplyScript reply);
  // Until then the health path answers 503 "Loading model", as a server still loading does.
  void set_loading_until(std::chrono::steady_clock::time_point until);
  // The first /completion requests wait, before their scripted reply, until `count` are in
  // flight together (at most `limit`); later ones do not wait. A client that sends `count` at
  // once then shows exactly that overlap however slowly the machine runs.
  void hold_until_in_flight(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<LlamaRecordedRequest> requests() const;
  std::size_t request_count() const;
  // The most /completion requests that were being answered at the same time.
  std::size_t max_in_flight() const;
  // Connections accepted so far.
  std::size_t connection_count() const { return http_->connection_count(); }
  // Replies that stopped inside their body (a scripted delay there) after sending the head and
  // the first part: a test that cancels a read waits for this instead of a guess.
  std::size_t stalled_count() const { return stalled_.load(); }
  // /completion replies written whole.
  std::size_t replied_count() const { return replied_.load(); }
  void stop() { http_->stop(); }

  // "[<Target>] <text>" for a prompt "<Source>: <text>\n\n<Target>:"; "[?] <prompt>" otherwise.
  static std::string fake_translation(std::string_view prompt);
  // The text inside a prompt, when it has the expected form.
  static std::optional<std::string> prompt_text(std::string_view prompt);
  // The two forms of an error body a llama.cpp server sends.
  static std::string error_object_body(std::string_view message);
  static std::string error_string_body(std::string_view message);

 private:
  LlamaServer() = default;
  void handle(const HttpRequest& request, Connection& connection);

  // Waits for a free slot (in arrival order); false when the client left or the server stops.
  bool take_slot(Connection& connection);

  std::unique_ptr<LoopbackHttpServer> http_;
  std::size_t slots_ = 0;
  std::size_t busy_slots_ = 0;       // under mutex_
  std::uint64_t next_ticket_ = 0;    // under mutex_
  std::deque<std::uint64_t> waiting_;  // under mutex_: requests waiting for a slot, in arrival order
  mutable std::mutex mutex_;
  std::map<std::string, LlamaReplyScript, std::less<>> scripts_;
  LlamaReplyScript default_reply_;
  std::chrono::steady_clock::time_point loading_until_{};
  std::vector<LlamaRecordedRequest> requests_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::condition_variable in_flight_changed_;
  std::size_t hold_count_ = 0;  // 0: no hold, or the hold is over
  std::chrono::milliseconds hold_limit_{0};
  std::atomic<std::size_t> stalled_{0};
  std::atomic<std::size_t> replied_{0};
};

}  // namespace velmora::peers
