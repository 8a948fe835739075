/*
 * Writes a command failure in two forms, compact JSON and a log line, both taking the code's text
 * from one table lookup.
 */
#include "commands/command_error.h"

#include <ostream>

#include "platform/json/writer.h"

namespace velmora::commands {

// Enumerators and texts come from one macro list, so the value is the index: Cancelled is 4 and
// gives "cancelled".
std::string_view error_code_text(ErrorCode code) { return kErrorCodeTexts[static_cast<std::size_t>(code)]; }

std::string command_error_json(const CommandError& error) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("code");
  w.string(error_code_text(error.code));
  w.key("message");
  w.string(error.message);
  if (error.detail) {
    w.key("detail");
    w.string(*error.detail);
  }
  w.end_object();
  return out;
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
  if (error.code != ErrorCode::Generic) out << '[' << error_code_text(error.code) << "] ";
  return out << error.message;
}

}  // namespace velmora::commands
