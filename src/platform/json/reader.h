// reader.h: the strict JSON reader.
//
// `TextReader` is a pull reader over one text: record readers walk it value by value, so a file
// is read straight into its records, keys are met in the order of the text, a repeated key can be
// refused, and every message ends with " at line L column C" (C counts the bytes of the line up to
// the fault). White space is space, tab, line feed and carriage return only, so a byte-order mark
// is a fault. Containers nest at most `kMaxDepth` levels. The text must be valid UTF-8 (callers
// check it first; `parse` does).
//
// `parse` builds a `Value` (objects sorted, a repeated key keeping its last value), as command
// arguments arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace velmora::json {

using Status = std::expected<void, std::string>;

inline constexpr int kMaxDepth = 127;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next significant byte after white space, or -1 at the end of the text. Consumes the
  // white space only.
  int peek();
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // The text not read yet.
  std::string_view rest() const { return std::string_view(p_, static_cast<std::size_t>(end_ - p_)); }

  // A message ending with the position of `at` (a byte offset) or of the reader.
  std::string error_at(std::size_t at, std::string_view message) const;
  std::string error(std::string_view message) const { return error_at(offset(), message); }

  // Only white space may follow; otherwise "trailing characters".
  Status expect_end();

  // Values. Each expects the next value to be of its kind; callers peek first.
  Status read_string(std::string& out);
  // A string's text; points into the source when the string holds no escape, else into `scratch`.
  Status read_string_view(std::string_view& out, std::string& scratch);
  Status read_number(Number& out);
  // Any value, as a `Value`.
  Status read_value(Value& out);
  Status skip_value();
  Status read_null() { return read_literal("null"); }
  std::string_view text_between(std::size_t from, std::size_t to) const {
    return std::string_view(begin_ + from, to - from);
  }

  // Containers. `begin_*` consumes the opening bracket. `next_member` consumes the separator
  // and, when the object goes on, the member name and its ":"; at the closing brace it sets
  // `more` false without consuming the brace (so a fault found then points at it), and
  // `end_container` consumes it. `next_element` likewise for arrays.
  Status begin_object();
  Status next_member(bool& more, std::string_view& key, std::string& scratch);
  Status begin_array();
  Status next_element(bool& more);
  void end_container();
  // Steps over the byte at the reader (after a peek).
  void advance() { ++p_; }

  // A long array of objects in the pretty form, read side by side: at the reader, just after the
  // array's first element, the elements that follow it, cut where the text repeats the layout
  // the first one ended with (its indentation, "},", a line break and the same indentation, then
  // "{"), all but the last (left to the reader). Empty for less than `min_bytes` of text or
  // where the layout is another. A cut is only a guess: each piece must read whole on its own.
  std::vector<std::string_view> cut_following_objects(std::size_t min_bytes) const;
  // A reader of `piece` (a part of this text) at this reader's nesting depth.
  TextReader reader_of(std::string_view piece) const;
  // Moves the reader on to the end of `piece` (a part of this text ahead of the reader).
  void skip_past(std::string_view piece) { p_ = piece.data() + piece.size(); }

  // The invalid-type message for the value at the reader, consumed when it is a scalar:
  // "invalid type: <value>, expected <expected>".
  std::string invalid_type(std::string_view expected);

 private:
  Status read_literal(std::string_view word);
  Status read_hex4(std::uint32_t& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  // Per open container: no element or member read yet.
  std::uint64_t first_bits_[2] = {0, 0};
  bool first(int d) const { return (first_bits_[d >> 6] >> (d & 63)) & 1; }
  void set_first(int d, bool v) {
    if (v) first_bits_[d >> 6] |= (1ull << (d & 63));
    else first_bits_[d >> 6] &= ~(1ull << (d & 63));
  }
};

// One whole text as a value: valid UTF-8, one value, then only white space.
std::expected<Value, std::string> parse(std::string_view text);

// Where a parsed value lost a repeated key: the path (member names, element positions in
// decimal) of every member whose key its object already had, in text order.
using KeyPath = std::vector<std::string>;
struct ParsedText {
  Value value;
  std::vector<KeyPath> repeated;
};
// `parse` and the repeated keys in one pass, for texts that must refuse them (command requests)
// but say where: a repeated key is no fault of the syntax.
std::expected<ParsedText, std::string> parse_noting_repeats(std::string_view text);
// The repeated keys alone; empty for a text that does not parse.
std::vector<KeyPath> repeated_keys(std::string_view text);

}  // namespace velmora::json
