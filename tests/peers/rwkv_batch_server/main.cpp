// rwkv_batch_server: the RWKV batch translation stand-in as a program, for black-box tests.
//
//   rwkv_batch_server [--endpoint PATH] [--token T] [--password P] [--script FILE] [--record FILE]
//                     [--answers echo|chinese]
//
// Prints "http://127.0.0.1:<port>" and a line feed on standard output once it listens, then
// serves until standard input closes. --script names a JSON array of reply scripts, one per
// request in order: {"status":500, "form":"stream", "body":"...", "delayBeforeHeadMs":100,
// "delayInsideBodyMs":100, "hang":true, "truncate":true, "echoSecrets":true, "chinese":true} (every key
// optional). --record writes the requests as a JSON array of {"target","token","contents",
// "password"} when it stops.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

using velmora::peers::RwkvBatchServer;
using velmora::peers::RwkvReplyScript;
namespace json = velmora::json;

namespace {

// Absent, another type and a real 0 all give 0, which for a delay means no wait.
std::uint64_t u64_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_number() && m->as_number().kind == json::Number::Kind::PosInt ? m->as_number().u : 0;
}
bool bool_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

// Keeps the array order, since the position of a script decides which request it answers. A file
// that cannot be opened leaves the text empty, which does not parse, so it ends the program just
// as malformed JSON or a top level other than an array does.
std::vector<RwkvReplyScript> read_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  std::vector<RwkvReplyScript> out;
  if (!parsed || !parsed->is_array()) {
    std::cerr << "rwkv_batch_server: unreadable script " << path << "\n";
    std::exit(2);
  }
  for (const json::Value& item : parsed->as_array()) {
    RwkvReplyScript s;
    // A status of 0 counts as not given and leaves the struct's own default in place.
    if (std::uint64_t status = u64_of(item, "status")) s.status = static_cast<std::uint16_t>(status);
    // Any value other than "stream" is passed over without an error and leaves the default form.
    if (const json::Value* form = item.find("form"); form && form->is_string() && form->as_string() == "stream")
      s.form = RwkvReplyScript::Form::Stream;
    // A body that is an empty string is still set, unlike an absent one.
    if (const json::Value* body = item.find("body"); body && body->is_string()) s.body = body->as_string();
    s.delay_before_head = std::chrono::milliseconds(u64_of(item, "delayBeforeHeadMs"));
    s.delay_inside_body = std::chrono::milliseconds(u64_of(item, "delayInsideBodyMs"));
    s.hang = bool_of(item, "hang");
    s.truncate = bool_of(item, "truncate");
    s.echo_secrets = bool_of(item, "echoSecrets");
    s.chinese = bool_of(item, "chinese");
    out.push_back(std::move(s));
  }
  return out;
}

// token and password are written as null when the request had none, which keeps that case apart
// from an empty string. The array holds the requests in the order the server lists them.
void write_record(const std::string& path, const RwkvBatchServer& server) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_array();
  for (const auto& r : server.requests()) {
    w.begin_object();
    w.key("target");
    w.string(r.target);
    w.key("token");
    if (r.token) w.string(*r.token);
    else w.null();
    w.key("contents");
    w.begin_array();
    for (const auto& c : r.contents) w.string(c);
    w.end_array();
    w.key("password");
    if (r.password) w.string(*r.password);
    else w.null();
    w.end_object();
  }
  w.end_array();
  std::ofstream(path, std::ios::binary) << out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint(RwkvBatchServer::kDefaultEndpoint);
  // The optionals tell a secret that was not asked for from one given as an empty string. The two
  // paths need no such difference: empty means the flag was not given.
  std::optional<std::string> token, password;
  std::string script_path, record_path;
  bool chinese = false;
  // Takes the arguments in pairs: with argc 5, i is 1 and then 3. A later pair overrides an
  // earlier one with the same flag. An --answers value other than echo or chinese falls through to
  // the unknown-flag branch and ends with status 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--endpoint") endpoint = value;
    else if (flag == "--token") token = value;
    else if (flag == "--password") password = value;
    else if (flag == "--script") script_path = value;
    else if (flag == "--record") record_path = value;
    else if (flag == "--answers" && (value == "echo" || value == "chinese")) chinese = value == "chinese";
    else {
      std::cerr << "rwkv_batch_server: unknown flag " << flag << "\n";
      return 2;
    }
  }
  // Started only after the flags have been checked, so a wrong flag ends the program before
  // anything listens.
  auto server = RwkvBatchServer::start(endpoint);
  if (!server) {
    std::cerr << "rwkv_batch_server: " << server.error() << "\n";
    return 1;
  }
  (*server)->require_secrets(token, password);
  // Only chinese is changed in this default reply; the other members keep the struct's defaults.
  if (chinese) {
    RwkvReplyScript answers;
    answers.chinese = true;
    (*server)->set_default(answers);
  }
  if (!script_path.empty()) (*server)->script(read_script(script_path));
  // Printed once the secrets, the default reply and the script are in place, so a client that
  // waits for this line cannot meet a half-configured server. std::endl flushes it, as the parent
  // may be reading from a pipe.
  std::cout << (*server)->base_url() << std::endl;

  char buffer[256];
  // The bytes read are thrown away; the loop only holds main here until the input ends or fails.
  while (::read(0, buffer, sizeof buffer) > 0) {}
  (*server)->stop();
  // Written after stop(), so requests that came in while the program was waiting are part of the
  // record.
  if (!record_path.empty()) write_record(record_path, **server);
  return 0;
}
