// batch_chat_server: the RWKV batch-chat server stand-in as a program, for black-box tests.
#include <iostream>
#include <string>

#include "peers/batch_chat_server/batch_chat_server.h"
#include "peers/peer_program.h"
#include "platform/json/writer.h"

using namespace velmora;
using peers::BatchChatReplyScript;
using peers::BatchChatServer;

namespace {

constexpr std::string_view kUsage =
    "usage: batch_chat_server [--sizes N,N,...] [--script FILE] [--record FILE]\n"
    "\n"
    "A stand-in for an RWKV batch-chat server on 127.0.0.1 (GET /v1/batch/supported_batch_sizes,\n"
    "POST /v1/chat/roles, POST /v1/batch/chat). It prints \"http://127.0.0.1:<port>\" and a line\n"
    "feed once it listens, then serves until standard input closes. Each choice's content is\n"
    "\"<user role>: <text>\\n<assistant role>: [<assistant role>] <text>\".\n"
    "\n"
    "  --sizes N,...  the supported batch sizes (default 1,2,4,8,16).\n"
    "  --script FILE  a JSON object {\"sizes\": [REPLY...], \"roles\": [REPLY...], \"chat\": [REPLY...],\n"
    "                 \"chatDefault\": REPLY}: the replies of each endpoint in order, and of every\n"
    "                 chat request past its list. A REPLY is an object with any of \"status\",\n"
    "                 \"body\" (sent as is), \"delayBeforeHeadMs\", \"delayInsideBodyMs\", \"hang\" (no\n"
    "                 reply at all) and, for chat, \"dropIndex\" and \"reverse\".\n"
    "  --record FILE  on exit, the requests as a JSON array of {\"method\", \"target\", \"body\",\n"
    "                 \"contents\"} (contents: the user message of each conversation).\n"
    "  --help         this text.\n";

// Turns one REPLY object into a script entry. The v.is_object() check guards the direct find
// below, so a REPLY of another JSON type never reaches that lookup. The status is narrowed to 16
// bits.
BatchChatReplyScript reply_of(const json::Value& v) {
  BatchChatReplyScript r;
  r.status = static_cast<std::uint16_t>(peers::u64_member(v, "status", 200));
  r.body = peers::string_member(v, "body");
  r.delay_before_head = peers::ms_member(v, "delayBeforeHeadMs");
  r.delay_inside_body = peers::ms_member(v, "delayInsideBodyMs");
  r.hang = peers::bool_member(v, "hang");
  // A plain number could not tell an absent "dropIndex" from conversation 0, so the optional is
  // filled only when the member is there and is a number. Otherwise it stays empty and no choice
  // is dropped.
  if (const json::Value* drop = v.is_object() ? v.find("dropIndex") : nullptr; drop && drop->is_number()) {
    r.drop_index = static_cast<std::size_t>(peers::u64_member(v, "dropIndex"));
  }
  r.reverse = peers::bool_member(v, "reverse");
  return r;
}

// Keeps the list's order, which is the order the replies are used in. A missing key, a script that
// is no object or a value that is no array gives an empty list, so that endpoint sends its
// computed replies.
std::vector<BatchChatReplyScript> replies_of(const json::Value& script, std::string_view key) {
  std::vector<BatchChatReplyScript> out;
  const json::Value* list = script.is_object() ? script.find(key) : nullptr;
  if (list && list->is_array()) {
    for (const json::Value& item : list->as_array()) out.push_back(reply_of(item));
  }
  return out;
}

// Splits at commas and skips empty parts: "1,2,,8" gives 1, 2 and 8.
std::vector<std::uint32_t> sizes_of(const std::string& text) {
  std::vector<std::uint32_t> sizes;
  std::size_t start = 0;
  // The bound includes text.size() because a trailing comma leaves start there. For "4," the
  // second pass starts at 2, takes an empty part, skips it and stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) sizes.push_back(static_cast<std::uint32_t>(std::stoul(part)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return sizes;
}

std::string record_text(const BatchChatServer& server) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_array();
  for (const auto& r : server.requests()) {
    w.begin_object();
    peers::write_request_members(w, r.method, r.target, r.body);
    w.key("contents");
    w.begin_array();
    for (const auto& c : r.contents) w.string(c);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = peers::read_flags(argc, argv, {"--sizes", "--script", "--record"}, kUsage);
  auto server = BatchChatServer::start();
  if (!server) {
    std::cerr << "batch_chat_server: " << server.error() << "\n";
    return 1;
  }
  // The sizes and scripts are set before the address is printed, so a client that waits for that
  // line cannot be answered from a half-configured server.
  if (auto sizes = flags.find("--sizes"); sizes != flags.end()) (*server)->set_supported_sizes(sizes_of(sizes->second));
  if (auto script = flags.find("--script"); script != flags.end()) {
    json::Value v = peers::read_json_file("batch_chat_server", script->second);
    (*server)->script_sizes(replies_of(v, "sizes"));
    (*server)->script_roles(replies_of(v, "roles"));
    (*server)->script_chat(replies_of(v, "chat"));
    // Without this member the server keeps its own default reply.
    if (const json::Value* d = v.is_object() ? v.find("chatDefault") : nullptr)
      (*server)->set_chat_default(reply_of(*d));
  }
  // Blocks for the whole serving time. The record is built only after the server has been told to
  // stop, so it covers the run and not just its beginning.
  peers::announce_and_wait_for_stdin_to_close((*server)->base_url());
  (*server)->stop();
  if (auto record = flags.find("--record"); record != flags.end()) {
    peers::write_text_file(record->second, record_text(**server));
  }
  return 0;
}
