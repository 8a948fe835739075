// llama_server: the llama.cpp server stand-in as a program, for black-box tests.
#include <iostream>
#include <string>

#include "peers/llama_server/llama_server.h"
#include "peers/peer_program.h"
#include "platform/json/writer.h"

using namespace velmora;
using peers::LlamaReplyScript;
using peers::LlamaServer;

namespace {

constexpr std::string_view kUsage =
    "usage: llama_server [--script FILE] [--record FILE]\n"
    "\n"
    "A stand-in for a llama.cpp server on 127.0.0.1 (POST /completion, GET /v1/models). It prints\n"
    "\"http://127.0.0.1:<port>\" and a line feed once it listens, then serves until standard input\n"
    "closes. Its translation of a prompt \"<Source>: <text>\\n\\n<Target>:\" is \"[<Target>] <text>\".\n"
    "\n"
    "  --script FILE  a JSON object {\"default\": REPLY, \"texts\": {TEXT: REPLY, ...}}: the reply to\n"
    "                 prompts whose text is TEXT, and to every other prompt. A REPLY is an object\n"
    "                 with any of \"status\", \"body\" (sent as is), \"content\", \"truncated\",\n"
    "                 \"stopType\" (a string or null), \"delayBeforeHeadMs\", \"delayInsideBodyMs\"\n"
    "                 and \"hang\" (no reply at all).\n"
    "  --record FILE  on exit, the requests as a JSON array of {\"method\", \"target\", \"body\",\n"
    "                 \"text\"} (text: the text inside the prompt, or null).\n"
    "  --help         this text.\n";

// A REPLY member that is absent or of another type leaves the struct's default: status 200, flags
// false, delays of zero, body and content unset. A value that is not an object gives the plain
// default reply, because the member readers then return their fallbacks.
LlamaReplyScript reply_of(const json::Value& v) {
  LlamaReplyScript r;
  r.status = static_cast<std::uint16_t>(peers::u64_member(v, "status", 200));
  r.body = peers::string_member(v, "body");
  r.content = peers::string_member(v, "content");
  r.truncated = peers::bool_member(v, "truncated");
  // An absent stopType keeps "eos", while one that is present but not a string, such as null,
  // clears it so that the reply carries null. string_member would give nullopt in both cases and
  // lose that difference.
  if (const json::Value* stop = v.is_object() ? v.find("stopType") : nullptr) {
    r.stop_type = stop->is_string() ? std::optional<std::string>(stop->as_string()) : std::nullopt;
  }
  r.delay_before_head = peers::ms_member(v, "delayBeforeHeadMs");
  r.delay_inside_body = peers::ms_member(v, "delayInsideBodyMs");
  r.hang = peers::bool_member(v, "hang");
  return r;
}

std::string record_text(const LlamaServer& server) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_array();
  for (const auto& r : server.requests()) {
    w.begin_object();
    peers::write_request_members(w, r.method, r.target, r.body);
    // The key is written even when the prompt had no recognised text, so each array element has
    // the same four members.
    w.key("text");
    if (r.text) w.string(*r.text);
    else w.null();
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = peers::read_flags(argc, argv, {"--script", "--record"}, kUsage);
  auto server = LlamaServer::start();
  if (!server) {
    std::cerr << "llama_server: " << server.error() << "\n";
    return 1;
  }
  // The script is installed before the address is printed, so a client that waits for the address
  // meets the scripted replies from its first request on. A script that is valid JSON but not an
  // object changes nothing.
  if (auto script = flags.find("--script"); script != flags.end()) {
    json::Value v = peers::read_json_file("llama_server", script->second);
    if (const json::Value* d = v.is_object() ? v.find("default") : nullptr) (*server)->set_default(reply_of(*d));
    if (const json::Value* texts = v.is_object() ? v.find("texts") : nullptr; texts && texts->is_object()) {
      for (const auto& [text, reply] : texts->as_object()) (*server)->script_for(text, reply_of(reply));
    }
  }
  peers::announce_and_wait_for_stdin_to_close((*server)->base_url());
  (*server)->stop();
  // stop() has joined the connection threads by now, so the list of requests can no longer grow
  // while it is written out.
  if (auto record = flags.find("--record"); record != flags.end()) {
    peers::write_text_file(record->second, record_text(**server));
  }
  return 0;
}
