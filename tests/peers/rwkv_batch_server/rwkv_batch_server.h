// rwkv_batch_server.h: a loopback stand-in for the RWKV batch translation service.
//
// It speaks the service's protocol: POST <endpoint> with the `X-Internal-Token` header and a JSON
// body whose `contents` holds one prompt per text ("<Source>: <text>\n\n<Target>:"); the reply is
// one JSON document {"choices":[{"index":i,"message":{"role":"assistant","content":...}}]} or a
// stream of "data:" lines carrying `delta` pieces and a final "data: [DONE]".
// Its "translation" is a deterministic function of the prompt (`fake_translation`), never a real
// one. Every request is recorded. Replies are scripted per request, in arrival order; requests
// past the script get the default reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/loopback_http_server.h"

namespace velmora::peers {

struct RwkvReplyScript {
  enum class Form : std::uint8_t { Json, Stream };
  std::uint16_t status = 200;
  Form form = Form::Json;
  // Replaces the computed reply body, sent as is (for error bodies and malformed replies).
  std::optional<std::string> body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay_before_head{0};
  // The head and half the body, then this wait, then the rest.
  std::chrono::milliseconds delay_inside_body{0};
  // No reply at all: wait until the client leaves or the server stops.
  bool hang = false;
  // Announce the whole body but send only half of it, then close.
  bool truncate = false;
  // Put the received token (and body password) into every translation, as a leaky service might.
  bool echo_secrets = false;
  // Answer Chinese of about half the source's length instead of the "[<target>] " echo.
  bool chinese = false;
  // A 200 body of this many filler bytes, streamed as fast as the client reads (a runaway or
  // hostile service); `flood_endless` never ends it.
  std::optional<std::uint64_t> flood_bytes{};
  bool flood_endless = false;
};

struct RwkvRecordedRequest {
  std::string method;
  std::string target;
  std::optional<std::string> token;  // X-Internal-Token, when sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // From the body, when it parsed as the service's request.
  std::vector<std::string> contents;
  std::optional<std::string> password;
};

class RwkvBatchServer {
 public:
  static constexpr std::string_view kDefaultEndpoint = "/v1/batch/completions";

  // Serves POST `endpoint`; other paths get 404, other methods 405.
  static std::expected<std::unique_ptr<RwkvBatchServer>, std::string> start(
      std::string endpoint = std::string(kDefaultEndpoint));
  ~RwkvBatchServer();

  std::string base_url() const { return http_->base_url(); }
  std::uint16_t port() const { return http_->port(); }

  // Replies for the next requests, in order (appended to what is left of the script).
  void script(std::vector<RwkvReplyScript> replies);
  void set_default(RwkvReplyScript reply);
  // The token and password the service accepts; a mismatch gets 401. None: anything goes.
  void require_secrets(std::optional<std::string> token, std::optional<std::string> password);

  std::vector<RwkvRecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests whose client left before the reply was complete.
  std::size_t abandoned_count() const;
  // Replies that stopped inside their body (a scripted delay there) after sending the head and
  // the first part: a test that cancels a read waits for this instead of a guess.
  std::size_t stalled_count() const { return stalled_.load(); }
  void stop() { http_->stop(); }

  // The stand-in's answer to one prompt: "[<target name>] " + the text of the prompt.
  static std::string fake_translation(std::string_view prompt);
  // The Chinese answer (chinese_answers.h) to the prompt's text.
  static std::string chinese_translation(std::string_view prompt);
  // The reply body the service would send for `contents` in the given form.
  static std::string reply_body(const std::vector<std::string>& contents, RwkvReplyScript::Form form,
                                std::string_view leak = {}, bool chinese = false);

 private:
  RwkvBatchServer() = default;
  void handle(const HttpRequest& request, Connection& connection);

  std::unique_ptr<LoopbackHttpServer> http_;
  std::string endpoint_;
  std::atomic<std::size_t> stalled_{0};
  mutable std::mutex mutex_;
  std::vector<RwkvReplyScript> script_;
  std::size_t next_script_ = 0;
  RwkvReplyScript default_reply_;
  std::optional<std::string> required_token_;
  std::optional<std::string> required_password_;
  std::vector<RwkvRecordedRequest> requests_;
  std::size_t abandoned_ = 0;
};

}  // namespace velmora::peers
