#include "peers/peer_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/json/reader.h"

namespace velmora::peers {

std::map<std::string, std::string, std::less<>> read_flags(int argc, char** argv,
                                                           const std::vector<std::string_view>& flags,
                                                           std::string_view usage) {
  std::map<std::string, std::string, std::less<>> out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << usage;
      std::exit(0);
    }
    bool known = false;
    for (std::string_view f : flags) known = known || f == flag;
    if (!known || i + 1 >= argc) {
      std::cerr << (known ? "missing the value of " : "unknown flag ") << flag << "\n" << usage;
      std::exit(2);
    }
    // ++i steps over the value, so a value that itself starts with dashes is taken as it stands. A
    // repeated flag keeps its last value.
    out.insert_or_assign(std::string(flag), std::string(argv[++i]));
  }
  return out;
}

json::Value read_json_file(std::string_view program, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!in || !parsed) {
    std::cerr << program << ": unreadable script " << path << "\n";
    std::exit(2);
  }
  return std::move(*parsed);
}

std::uint64_t u64_member(const json::Value& v, std::string_view key, std::uint64_t fallback) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  // Only a number of kind PosInt counts; a string such as "500" gives the fallback.
  return m && m->is_number() && m->as_number().kind == json::Number::Kind::PosInt ? m->as_number().u : fallback;
}

bool bool_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_bool() && m->as_bool();
}

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

std::chrono::milliseconds ms_member(const json::Value& v, std::string_view key) {
  return std::chrono::milliseconds(u64_member(v, key));
}

void announce_and_wait_for_stdin_to_close(const std::string& base_url) {
  // std::endl flushes. Into a pipe the address could otherwise stay buffered while the parent
  // waits for it and this program waits for the parent.
  std::cout << base_url << std::endl;
  char buffer[256];
  // What arrives is ignored; end of input (0) and a read error (-1) both end the wait.
  while (::read(0, buffer, sizeof buffer) > 0) {}
}

void write_request_members(json::Writer& w, std::string_view method, std::string_view target, std::string_view body) {
  w.key("method");
  w.string(method);
  w.key("target");
  w.string(target);
  w.key("body");
  w.string(body);
}

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text << "\n";
}

}  // namespace velmora::peers
