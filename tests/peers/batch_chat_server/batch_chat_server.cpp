/*
 * Plays a batch chat service on a loopback port, with routes for the supported sizes, the role
 * names and the chat itself. Each request is parsed, recorded and matched to the next scripted
 * reply for its route under one mutex, then answered after the lock is released. Roles accepted by
 * one request shape the content of later chat replies, so their order matters.
 */
#include "peers/batch_chat_server/batch_chat_server.h"

#include <algorithm>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velmora::peers {

namespace {

// Steps back over UTF-8 continuation bytes so that the cut falls between characters: in "a字" (4
// bytes) it moves from 2 to 1. Empty text gives 0.
std::size_t middle(std::string_view text) {
  std::size_t pos = text.size() / 2;
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

}  // namespace

std::expected<std::unique_ptr<BatchChatServer>, std::string> BatchChatServer::start() {
  std::unique_ptr<BatchChatServer> server(new BatchChatServer());
  // The handler keeps this raw pointer, which stays valid when the unique_ptr is moved to the
  // caller because the object itself does not move.
  BatchChatServer* raw = server.get();
  auto http = LoopbackHttpServer::start([raw](const HttpRequest& r, Connection& c) { raw->handle(r, c); });
  if (!http) return std::unexpected(std::move(http).error());
  server->http_ = std::move(*http);
  return server;
}

// Handlers use the members through a raw pointer, so the HTTP server is stopped before those go.
// `http_` is null when start() failed.
BatchChatServer::~BatchChatServer() {
  if (http_) http_->stop();
}

void BatchChatServer::set_supported_sizes(std::vector<std::uint32_t> sizes) {
  std::lock_guard lock(mutex_);
  sizes_ = std::move(sizes);
}

void BatchChatServer::script_sizes(std::vector<BatchChatReplyScript> replies) {
  std::lock_guard lock(mutex_);
  // Appending leaves the read position alone, so a test can add replies after earlier ones were
  // used.
  sizes_script_.insert(sizes_script_.end(), replies.begin(), replies.end());
}

void BatchChatServer::script_roles(std::vector<BatchChatReplyScript> replies) {
  std::lock_guard lock(mutex_);
  roles_script_.insert(roles_script_.end(), replies.begin(), replies.end());
}

void BatchChatServer::script_chat(std::vector<BatchChatReplyScript> replies) {
  std::lock_guard lock(mutex_);
  chat_script_.insert(chat_script_.end(), replies.begin(), replies.end());
}

void BatchChatServer::set_chat_default(BatchChatReplyScript reply) {
  std::lock_guard lock(mutex_);
  chat_default_ = std::move(reply);
}

std::vector<BatchChatRecordedRequest> BatchChatServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<BatchChatRecordedRequest> BatchChatServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<BatchChatRecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.target == path) out.push_back(r);
  }
  return out;
}

std::pair<std::string, std::string> BatchChatServer::roles() const {
  std::lock_guard lock(mutex_);
  return {user_role_, assistant_role_};
}

// For the roles "English" and "Chinese", "Hi" gives "English: Hi", a line break, then "Chinese:
// [Chinese] Hi".
std::string BatchChatServer::fake_content(std::string_view user_role, std::string_view assistant_role,
                                          std::string_view text) {
  return std::string(user_role) + ": " + std::string(text) + "\n" + std::string(assistant_role) + ": [" +
         std::string(assistant_role) + "] " + std::string(text);
}

// The caller must hold `mutex_`, as this advances the route's position. Once the script is used
// up, every call returns the fallback.
BatchChatReplyScript BatchChatServer::next(std::vector<BatchChatReplyScript>& script, std::size_t& at,
                                           const BatchChatReplyScript& fallback) {
  return at < script.size() ? script[at++] : fallback;
}

void BatchChatServer::handle(const HttpRequest& request, Connection& connection) {
  BatchChatRecordedRequest recorded{request.method, request.target, request.headers, request.body, {}};
  const auto parsed = json::parse(request.body);
  bool chat_ok = false;
  if (parsed) {
    if (const json::Value* conversations = member(*parsed, "conversations");
        conversations && conversations->is_array()) {
      // An empty array passes and gets empty choices. One conversation without exactly one message
      // holding string content fails the whole request, though the contents read from the others
      // are still recorded.
      chat_ok = true;
      for (const json::Value& c : conversations->as_array()) {
        const json::Value* messages = member(c, "messages");
        const json::Value* content = messages && messages->is_array() && messages->as_array().size() == 1
                                         ? member(messages->as_array()[0], "content")
                                         : nullptr;
        if (content && content->is_string()) recorded.contents.push_back(content->as_string());
        else chat_ok = false;
      }
    }
  }

  BatchChatReplyScript reply;
  std::string body;
  {
    // The lock ends before anything is written, so a delayed or hanging reply does not block other
    // requests, and its request can already be seen in requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    if (request.target == "/v1/batch/supported_batch_sizes" && request.method == "GET") {
      reply = next(sizes_script_, sizes_at_, {});
      body = "{\"supported_batch_sizes\":[";
      for (std::size_t i = 0; i < sizes_.size(); ++i) body += (i ? "," : "") + std::to_string(sizes_[i]);
      body += "]}";
    } else if (request.target == "/v1/chat/roles" && request.method == "POST") {
      // The scripted reply is taken before the body is checked, so a malformed request uses one up
      // as well.
      reply = next(roles_script_, roles_at_, {});
      const json::Value* user = parsed ? member(*parsed, "user_role") : nullptr;
      const json::Value* assistant = parsed ? member(*parsed, "assistant_role") : nullptr;
      if (!user || !user->is_string() || !assistant || !assistant->is_string()) {
        reply.status = 400;
        body = "{\"error\":\"user_role and assistant_role are required\"}";
      } else {
        // A scripted error or hang leaves the former roles in force.
        if (reply.status >= 200 && reply.status <= 299 && !reply.hang) {
          user_role_ = user->as_string();
          assistant_role_ = assistant->as_string();
        }
        body = "{\"ok\":true}";
      }
    } else if (request.target == "/v1/batch/chat" && request.method == "POST") {
      reply = next(chat_script_, chat_at_, chat_default_);
      if (!chat_ok) {
        reply.status = 400;
        body = "{\"error\":\"conversations must hold one user message each\"}";
      } else {
        // Holds the original positions, so each "index" still names its source text: three
        // contents with 1 dropped and the order reversed give 2, 0.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < recorded.contents.size(); ++i) {
          if (reply.drop_index != i) order.push_back(i);
        }
        if (reply.reverse) std::reverse(order.begin(), order.end());
        body = "{\"choices\":[";
        for (std::size_t n = 0; n < order.size(); ++n) {
          if (n) body += ',';
          body += "{\"index\":" + std::to_string(order[n]) + ",\"message\":{\"role\":\"assistant\",\"content\":";
          json::append_escaped(body, fake_content(user_role_, assistant_role_, recorded.contents[order[n]]));
          body += "},\"finish_reason\":\"stop\"}";
        }
        body += "]}";
      }
    } else {
      reply.status = 404;
      body = "{\"error\":\"not found\"}";
    }
  }

  if (reply.hang) {
    while (connection.sleep_for(std::chrono::milliseconds(1000))) {}
    return;
  }
  if (reply.delay_before_head.count() > 0 && !connection.sleep_for(reply.delay_before_head)) return;
  // Replaced before the head is built, so the announced length fits the scripted body.
  if (reply.body) body = *reply.body;
  const std::string head = http_reply_head(reply.status, "application/json", body.size());
  if (reply.delay_inside_body.count() > 0) {
    // The head announces the full length but only the first part follows: the 11 bytes of
    // {"ok":true} are cut at 5. `stalled_` rises once that part is written, before the wait.
    const std::size_t cut = middle(body);
    if (!connection.write(head + body.substr(0, cut))) return;
    ++stalled_;
    if (!connection.sleep_for(reply.delay_inside_body)) return;
    connection.write(body.substr(cut));
    return;
  }
  connection.write(head + body);
}

}  // namespace velmora::peers
