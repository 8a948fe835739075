#include "managed_pdf2zh/worker_event.h"

#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {

std::expected<WorkerEvent, std::string> parse_worker_event(std::string_view line) {
  if (!unicode::is_valid_utf8(line)) return std::unexpected(std::string("invalid UTF-8"));
  json::TextReader reader(line);
  // The record codec would also take an array of the fields in order; a protocol line is an
  // object and nothing else.
  if (reader.peek() != '{') return std::unexpected(reader.invalid_type("struct WorkerEvent"));
  WorkerEvent event;
  VELMORA_TRY(json::Codec<WorkerEvent>::read(reader, event));
  VELMORA_TRY(reader.expect_end());
  return event;
}

}  // namespace velmora::managed_pdf2zh
