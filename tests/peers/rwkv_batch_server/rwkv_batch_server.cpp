/*
 * Serves scripted replies to batch translation requests over loopback HTTP and keeps a record of
 * what arrived. The HTTP server calls handle, which parses the request, then under one short lock
 * records it, takes the next scripted reply and copies the required secrets. From there handle
 * works on those copies: it checks target, method and secrets, and has reply_body compute a body
 * unless the script supplies one. Callers set the script and read the records through methods that
 * take the same mutex.
 */
#include "peers/rwkv_batch_server/rwkv_batch_server.h"

#include "peers/answers/chinese_answers.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/unicode.h"

namespace velmora::peers {

namespace {

// A byte position near the middle of `text` that does not split a UTF-8 sequence.
std::size_t middle(std::string_view text) {
  // UTF-8 continuation bytes have the top bits 10, so the position steps back to the lead byte.
  // For the two bytes C3 A9 it starts at 1, finds A9 and ends at 0, which leaves the first part
  // empty.
  std::size_t pos = text.size() / 2;
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

void append_content_chunk(std::string& out, std::size_t index, std::string_view piece) {
  out += "data: {\"choices\":[{\"index\":";
  out += std::to_string(index);
  out += ",\"delta\":{\"content\":";
  json::append_escaped(out, piece);
  out += "}}]}\n\n";
}

}  // namespace

// The handler holds the object's raw address, which does not change when the unique_ptr is moved
// to the caller. endpoint_ is set before the HTTP server starts because a request may arrive at
// once.
std::expected<std::unique_ptr<RwkvBatchServer>, std::string> RwkvBatchServer::start(std::string endpoint) {
  std::unique_ptr<RwkvBatchServer> server(new RwkvBatchServer());
  server->endpoint_ = std::move(endpoint);
  RwkvBatchServer* raw = server.get();
  auto http = LoopbackHttpServer::start([raw](const HttpRequest& r, Connection& c) { raw->handle(r, c); });
  if (!http) return std::unexpected(std::move(http).error());
  server->http_ = std::move(*http);
  return server;
}

// Handlers reach the members through a raw pointer, so the server is stopped while they still
// exist. http_ is null when start failed.
RwkvBatchServer::~RwkvBatchServer() {
  if (http_) http_->stop();
}

void RwkvBatchServer::script(std::vector<RwkvReplyScript> replies) {
  std::lock_guard lock(mutex_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

void RwkvBatchServer::set_default(RwkvReplyScript reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

void RwkvBatchServer::require_secrets(std::optional<std::string> token, std::optional<std::string> password) {
  std::lock_guard lock(mutex_);
  required_token_ = std::move(token);
  required_password_ = std::move(password);
}

std::vector<RwkvRecordedRequest> RwkvBatchServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RwkvBatchServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t RwkvBatchServer::abandoned_count() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

// Takes the text between the first ": " and the last blank line, so the text itself may hold both.
// For "English: Hi\n\nFrench:" colon is 7 and gap is 11: the text is 2 bytes from 9, the target 6
// bytes from 13, and the answer is "[French] Hi".
std::string RwkvBatchServer::fake_translation(std::string_view prompt) {
  const std::size_t colon = prompt.find(": ");
  const std::size_t gap = prompt.rfind("\n\n");
  if (colon == std::string_view::npos || gap == std::string_view::npos || gap < colon + 2 || !prompt.ends_with(":")) {
    return "[?] " + std::string(prompt);
  }
  std::string_view text = prompt.substr(colon + 2, gap - colon - 2);
  std::string_view target = prompt.substr(gap + 2, prompt.size() - gap - 3);
  return "[" + std::string(target) + "] " + std::string(text);
}

std::string RwkvBatchServer::chinese_translation(std::string_view prompt) {
  const std::size_t colon = prompt.find(": ");
  const std::size_t gap = prompt.rfind("\n\n");
  // No closing colon is required here, unlike in fake_translation; a prompt without the two marks
  // is answered as a whole.
  if (colon == std::string_view::npos || gap == std::string_view::npos || gap < colon + 2)
    return chinese_answer(prompt);
  return chinese_answer(prompt.substr(colon + 2, gap - colon - 2));
}

std::string RwkvBatchServer::reply_body(const std::vector<std::string>& contents, RwkvReplyScript::Form form,
                                        std::string_view leak, bool chinese) {
  auto answer = [chinese](std::string_view prompt) {
    return chinese ? chinese_translation(prompt) : fake_translation(prompt);
  };
  std::string out;
  if (form == RwkvReplyScript::Form::Json) {
    out = "{\"id\":\"batch\",\"object\":\"chat.completion\",\"choices\":[";
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (i) out += ',';
      out += "{\"index\":" + std::to_string(i) + ",\"message\":{\"role\":\"assistant\",\"content\":";
      json::append_escaped(out, answer(contents[i]) + std::string(leak));
      out += "},\"finish_reason\":\"stop\"}";
    }
    out += "]}";
    return out;
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string text = answer(contents[i]) + std::string(leak);
    // For "[French] Hi" (11 bytes) the cut is 5, giving "[Fren" and "ch] Hi", so a client has to
    // join the pieces by index.
    const std::size_t cut = middle(text);
    append_content_chunk(out, i, std::string_view(text).substr(0, cut));
    append_content_chunk(out, i, std::string_view(text).substr(cut));
  }
  out += "data: [DONE]\n\n";
  return out;
}

void RwkvBatchServer::handle(const HttpRequest& request, Connection& connection) {
  RwkvRecordedRequest recorded;
  recorded.method = request.method;
  recorded.target = request.target;
  recorded.token = request.header("X-Internal-Token");
  recorded.headers = request.headers;
  recorded.body = request.body;
  bool body_ok = false;
  if (auto parsed = json::parse(request.body); parsed && parsed->is_object()) {
    const json::Value* contents = parsed->find("contents");
    const json::Value* password = parsed->find("password");
    if (contents && contents->is_array()) {
      body_ok = true;
      for (const json::Value& c : contents->as_array()) {
        // One element that is not a string spoils the request, but the strings around it are still
        // recorded. An empty array passes.
        if (c.is_string()) recorded.contents.push_back(c.as_string());
        else body_ok = false;
      }
    }
    if (password && password->is_string()) recorded.password = password->as_string();
  }

  RwkvReplyScript reply;
  std::optional<std::string> required_token, required_password;
  {
    // Recording comes before the checks, so requests that end in 404, 405 or 401 are counted and
    // use up a script entry too. The lock ends before the reply starts, because a wait or flood
    // under it would block other handlers and the accessors.
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    reply = next_script_ < script_.size() ? script_[next_script_++] : default_reply_;
    required_token = required_token_;
    required_password = required_password_;
  }
  auto abandon = [this] {
    std::lock_guard lock(mutex_);
    ++abandoned_;
  };

  if (request.target != endpoint_) {
    connection.write(http_reply(404, "application/json", "{\"error\":\"not found\"}"));
    return;
  }
  if (request.method != "POST") {
    connection.write(http_reply(405, "application/json", "{\"error\":\"method not allowed\"}"));
    return;
  }
  if (reply.hang) {
    while (connection.sleep_for(std::chrono::milliseconds(1000))) {}
    abandon();
    return;
  }
  if (reply.delay_before_head.count() > 0 && !connection.sleep_for(reply.delay_before_head)) {
    abandon();
    return;
  }
  // A required secret that was not sent is an empty optional, which differs from a set one, so it
  // is refused too.
  if ((required_token && recorded.token != required_token) ||
      (required_password && recorded.password != required_password)) {
    connection.write(http_reply(401, "application/json", "{\"error\":\"invalid token or password\"}"));
    return;
  }

  // A flood does not use the scripted status or body and does not need valid contents;
  // flood_endless wins over flood_bytes.
  if (reply.flood_bytes || reply.flood_endless) {
    write_large_reply(connection, reply.content_type, reply.flood_endless ? std::nullopt : reply.flood_bytes);
    return;
  }

  std::string body;
  if (reply.body) {
    body = *reply.body;
  } else if (!body_ok) {
    connection.write(http_reply(400, "application/json", "{\"error\":\"contents must be an array of strings\"}"));
    return;
  } else {
    std::string leak;
    if (reply.echo_secrets)
      leak = " token=" + recorded.token.value_or("") + " password=" + recorded.password.value_or("");
    body = reply_body(recorded.contents, reply.form, leak, reply.chinese);
  }
  const std::string content_type =
      reply.form == RwkvReplyScript::Form::Stream && !reply.body ? "text/event-stream" : reply.content_type;
  // The head announces the size of the full body, so with truncate the client receives fewer bytes
  // than it was promised.
  const std::string head = http_reply_head(reply.status, content_type, body.size());
  const std::size_t cut = middle(body);

  if (reply.truncate) {
    connection.write(head + body.substr(0, cut));
    return;
  }
  if (reply.delay_inside_body.count() > 0) {
    if (!connection.write(head + body.substr(0, cut))) {
      abandon();
      return;
    }
    // Counted after the write succeeds, so whoever sees the new count knows the first part was
    // already written to the connection.
    ++stalled_;
    if (!connection.sleep_for(reply.delay_inside_body)) {
      abandon();
      return;
    }
    connection.write(body.substr(cut));
    return;
  }
  connection.write(head + body);
}

}  // namespace velmora::peers
