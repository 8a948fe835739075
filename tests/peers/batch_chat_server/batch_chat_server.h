// batch_chat_server.h: a loopback stand-in for an RWKV batch-chat server.
//
//   GET  /v1/batch/supported_batch_sizes  {"supported_batch_sizes":[...]}
//   POST /v1/chat/roles                   {"user_role":..,"assistant_role":..} -> {"ok":true}
//   POST /v1/batch/chat                   {"conversations":[{"messages":[{"role":"user",
//                                          "content":..}]}],"max_tokens":..}
//                                          -> {"choices":[{"index":i,"message":{"role":
//                                          "assistant","content":..}}]}
// Each choice's content is "<user role>: <text>\n<assistant role>: [<assistant role>] <text>",
// with the roles last set (a deterministic function of the input, never a real translation).
// Each endpoint's reply can be scripted: a status, a body, a delay, no reply at all; a chat
// reply can also drop or reorder choices. Every request is recorded, in arrival order.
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

struct BatchChatReplyScript {
  std::uint16_t status = 200;
  std::optional<std::string> body{};  // replaces the computed body
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_inside_body{0};
  bool hang = false;
  // /v1/batch/chat only: leave out the choice of this conversation; send the choices last first.
  std::optional<std::size_t> drop_index{};
  bool reverse = false;
};

struct BatchChatRecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> contents;  // /v1/batch/chat: the user message of each conversation
};

class BatchChatServer {
 public:
  static std::expected<std::unique_ptr<BatchChatServer>, std::string> start();
  ~BatchChatServer();

  std::string base_url() const { return http_->base_url(); }
  std::uint16_t port() const { return http_->port(); }

  void set_supported_sizes(std::vector<std::uint32_t> sizes);
  // Replies of each endpoint, in order; requests past the script get the computed reply.
  void script_sizes(std::vector<BatchChatReplyScript> replies);
  void script_roles(std::vector<BatchChatReplyScript> replies);
  void script_chat(std::vector<BatchChatReplyScript> replies);
  // The reply of every chat request past the script.
  void set_chat_default(BatchChatReplyScript reply);

  std::vector<BatchChatRecordedRequest> requests() const;
  // The requests to one path.
  std::vector<BatchChatRecordedRequest> requests_to(std::string_view path) const;
  // The roles last set; "User" and "Assistant" before any.
  std::pair<std::string, std::string> roles() const;
  // Replies that stopped inside their body (a scripted delay there) after sending the head and
  // the first part: a test that cancels a read waits for this instead of a guess.
  std::size_t stalled_count() const { return stalled_.load(); }
  void stop() { http_->stop(); }

  static std::string fake_content(std::string_view user_role, std::string_view assistant_role, std::string_view text);

 private:
  BatchChatServer() = default;
  void handle(const HttpRequest& request, Connection& connection);
  static BatchChatReplyScript next(std::vector<BatchChatReplyScript>& script, std::size_t& at,
                                   const BatchChatReplyScript& fallback);

  std::unique_ptr<LoopbackHttpServer> http_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> sizes_ = {1, 2, 4, 8, 16};
  std::vector<BatchChatReplyScript> sizes_script_, roles_script_, chat_script_;
  std::size_t sizes_at_ = 0, roles_at_ = 0, chat_at_ = 0;
  BatchChatReplyScript chat_default_;
  std::string user_role_ = "User";
  std::string assistant_role_ = "Assistant";
  std::vector<BatchChatRecordedRequest> requests_;
  std::atomic<std::size_t> stalled_{0};
};

}  // namespace velmora::peers
