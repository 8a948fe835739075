// peer_program.h: what the stand-in programs share: their flags, their JSON script files, and
// the serve-until-standard-input-closes loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace velmora::peers {

// Reads "--flag value" pairs of the known `flags`. "--help" prints `usage` on standard output
// and exits 0; an unknown flag or one without its value prints `usage` on standard error and
// exits 2.
std::map<std::string, std::string, std::less<>> read_flags(int argc, char** argv,
                                                           const std::vector<std::string_view>& flags,
                                                           std::string_view usage);

// The JSON value in `path`; an unreadable or malformed file ends the program with status 2.
json::Value read_json_file(std::string_view program, const std::string& path);

// Members of a script object; absent or of another type gives the fallback.
std::uint64_t u64_member(const json::Value& v, std::string_view key, std::uint64_t fallback = 0);
bool bool_member(const json::Value& v, std::string_view key);
std::optional<std::string> string_member(const json::Value& v, std::string_view key);
std::chrono::milliseconds ms_member(const json::Value& v, std::string_view key);

// Prints `base_url` and a line feed on standard output, then returns once standard input closes.
void announce_and_wait_for_stdin_to_close(const std::string& base_url);

// The members every recorded request starts with: "method", "target" and "body".
void write_request_members(json::Writer& w, std::string_view method, std::string_view target, std::string_view body);

// Writes `text` and a line feed to `path`.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace velmora::peers
