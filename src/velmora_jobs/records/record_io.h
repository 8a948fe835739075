// record_io.h: the few shapes every record reader and writer of this folder takes, over the
// json field tables. Internal to the records; callers use the named functions of each record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json/record.h"
#include "platform/unicode.h"
#include "platform/try.h"

namespace velmora::jobs::detail {

// One value of T at the reader's position (the reader moves past it).
template <class T>
std::expected<T, std::string> read_at(json::TextReader& reader) {
  T out{};
  VELMORA_TRY(json::Codec<T>::read(reader, out));
  return out;
}

// The whole text as one T. File texts are checked as UTF-8 first: the reader works on bytes
// and would otherwise carry broken sequences into the records.
template <class T>
std::expected<T, std::string> read_whole(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
  return json::read_text<T>(text);
}

}  // namespace velmora::jobs::detail
