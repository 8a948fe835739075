// writer.h: JSON text in the two forms the system writes.
//
// Pretty (files): two spaces of indentation per level, one member or element per line, "[]" and
// "{}" for empty containers, no final line break. Compact (command results): no white space.
// Non-ASCII text is written raw; only the quotation mark, the backslash and control characters
// below 0x20 are escaped. The writer never fails; callers keep begin/end calls balanced.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace velmora::json {

enum class Style : std::uint8_t { Pretty, Compact };

class Writer {
 public:
  Writer(std::string& out, Style style) : out_(out), style_(style) {}
  // Pretty text that goes inside `base_depth` open containers of a text written around it.
  Writer(std::string& out, Style style, std::size_t base_depth) : out_(out), style_(style), base_depth_(base_depth) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Inside an object: the member name; the value follows with the next call.
  void key(std::string_view name);
  // The same for a name known to need no escaping (a record's member names, checked where the
  // record's table is compiled): written without a scan.
  void plain_key(std::string_view name) { quoted_item(name, true); }

  void string(std::string_view s);
  // The string `head` followed by `tail`, given in two pieces.
  void string(std::string_view head, std::string_view tail);
  // An array of strings that all begin with `head`: string i is `head` followed by the bytes of
  // `tails` from ends[i - 1] (0 for the first) to ends[i]. Where none needs escaping it is
  // written in one go (a summary's block ids are most of a large job list).
  void strings(std::string_view head, std::string_view tails, std::span<const std::uint32_t> ends);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void number(const Number& n);
  void boolean(bool b);
  void null();
  // A parsed value; object members come out in their (ascending) key order.
  void value(const Value& v);

  Style style() const { return style_; }

  // Hands the text on in pieces: whenever a member or element is about to begin and the text
  // held reaches `piece_bytes`, it goes to `put` and the room is reused, so a large record is
  // never held whole. The caller puts what is left at the end. `put` must outlive the writer.
  void put_pieces(const std::function<void(std::string_view)>& put, std::size_t piece_bytes) {
    put_ = &put;
    piece_bytes_ = piece_bytes;
  }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void newline_indent(std::size_t depth);
  static bool plain(std::string_view s);
  // `s`, which needs no escaping, as the next value or (`as_key`) member name.
  void quoted_item(std::string_view s, bool as_key);

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has a member or element yet (bytes: a bit vector
  // costs shifts and masks on every member).
  std::vector<std::uint8_t> has_items_;
  bool after_key_ = false;
  std::size_t base_depth_ = 0;
  const std::function<void(std::string_view)>* put_ = nullptr;
  std::size_t piece_bytes_ = 0;
};

// Appends `s` as a JSON string literal, quotes included.
void append_escaped(std::string& out, std::string_view s);
// The same for the string `head` followed by `tail`.
void append_escaped(std::string& out, std::string_view head, std::string_view tail);

// The whole value as text.
std::string to_string(const Value& v, Style style = Style::Compact);

}  // namespace velmora::json
