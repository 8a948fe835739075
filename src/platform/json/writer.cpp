/*
 * Turns a stream of calls into JSON text appended to a caller's string. Each value or key first
 * settles its separator from two pieces of state: a stack with one flag per open container, and a
 * flag that says a key was just written. Strings that need no escaping take a path that writes
 * separator, quotes and text in one step; the rest go through the escaper. When pieces are handed
 * on, this happens only where a new item begins, so a key and its value are not parted.
 */
#include "platform/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/json/string_scan.h"

namespace velmora::json {

namespace {

// `s` escaped, without the quotes: only the quotation mark, the backslash and control
// characters are, byte by byte, so two pieces escaped one after the other read as one.
void append_escaped_body(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  // `run` marks the first byte not yet copied. For a"b the loop appends a, then the escaped quote,
  // and moves `run` to b, which the append after the loop writes.
  const char* run = p;
  static constexpr char kHex[] = "0123456789abcdef";
  for (; (p = detail::find_string_special(p, end)) != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
    run = p + 1;
  }
  out.append(run, end);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped_body(out, s);
  out.push_back('"');
}

void append_escaped(std::string& out, std::string_view head, std::string_view tail) {
  out.push_back('"');
  append_escaped_body(out, head);
  append_escaped_body(out, tail);
  out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  // `base_depth_` shifts each line for text placed inside an outer document: depth 1 with base 2
  // gives six spaces.
  out_.append((depth + base_depth_) * 2, ' ');
}

void Writer::before_value() {
  // A value after its key stands on the key's line and needs no comma; the key has already marked
  // the container as having items.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  // This must come before the comma: the piece then ends after a whole item and the comma opens
  // the next one. The container flags survive the clear, so the separators stay right across
  // pieces.
  if (put_ != nullptr && out_.size() >= piece_bytes_) {
    (*put_)(out_);
    out_.clear();
  }
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = 1;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
}

bool Writer::plain(std::string_view s) {
  return detail::find_string_special(s.data(), s.data() + s.size()) == s.data() + s.size();
}

void Writer::quoted_item(std::string_view s, bool as_key) {
  // What before_value() would write, then the quoted text (and a key's colon), in one step.
  const bool first = after_key_ || has_items_.empty();
  if (!first && put_ != nullptr && out_.size() >= piece_bytes_) {
    (*put_)(out_);
    out_.clear();
  }
  // These are read before the flags change below; has_items_.back() must still tell of the items
  // before this one.
  const bool comma = !first && has_items_.back();
  const std::size_t indent = !first && style_ == Style::Pretty ? (has_items_.size() + base_depth_) * 2 : 0;
  const bool line = !first && style_ == Style::Pretty;
  if (!first) has_items_.back() = 1;
  after_key_ = as_key;
  const std::size_t at = out_.size();
  // The upper bound: 2 for comma and line break, the indentation, the text, and 4 for two quotes,
  // colon and space. The lambda returns the length really used.
  const std::size_t most = at + 2 + indent + s.size() + 4;
  // Growing to at least twice the capacity keeps a long run of small items from reallocating at
  // nearly every one.
  if (most > out_.capacity()) out_.reserve(std::max(most, 2 * out_.capacity()));
  out_.resize_and_overwrite(most, [&](char* base, std::size_t) {
    char* p = base + at;
    if (comma) *p++ = ',';
    if (line) {
      *p++ = '\n';
      std::memset(p, ' ', indent);
      p += indent;
    }
    *p++ = '"';
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (as_key) {
      *p++ = ':';
      if (style_ == Style::Pretty) *p++ = ' ';
    }
    return static_cast<std::size_t>(p - base);
  });
}

void Writer::key(std::string_view name) {
  if (plain(name)) {
    quoted_item(name, true);
    return;
  }
  before_value();
  append_escaped(out_, name);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  // Pushed after before_value(), which has to mark and indent for the parent, not for the
  // container being opened.
  has_items_.push_back(0);
}

void Writer::close(char bracket) {
  const bool had = has_items_.back() != 0;
  has_items_.pop_back();
  // The entry is popped first, so the bracket lines up with the parent's depth. An empty container
  // gets no line break and stays "[]" or "{}".
  if (had && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_.push_back(bracket);
}

void Writer::string(std::string_view s) {
  if (plain(s)) {
    quoted_item(s, false);
    return;
  }
  before_value();
  append_escaped(out_, s);
}

void Writer::string(std::string_view head, std::string_view tail) {
  before_value();
  append_escaped(out_, head, tail);
}

void Writer::strings(std::string_view head, std::string_view tails, std::span<const std::uint32_t> ends) {
  begin_array();
  if (ends.empty()) {
    end_array();
    return;
  }
  // One byte that needs escaping in the head or in any tail sends the whole array through
  // string(), element by element.
  if (!plain(head) || !plain(tails)) {
    for (std::size_t i = 0; i < ends.size(); ++i) {
      // `ends` must not decrease, and its last entry must lie within `tails`; equal neighbours
      // give an element that is just the head.
      const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
      string(head, tails.substr(begin, ends[i] - begin));
    }
    end_array();
    return;
  }
  // Each element: its separator ("," after the first; a line break and the indentation in the
  // pretty form), then quote, head, tail, quote.
  std::string separator;
  if (style_ == Style::Pretty) {
    separator.push_back('\n');
    separator.append((has_items_.size() + base_depth_) * 2, ' ');
  }
  // Counts separator, opening quote, head, closing quote and comma; the total below takes off one,
  // as the first element has no comma. Compact, head "a", tails "xyz", ends {1, 3}: 2 * 4 + 3 - 1
  // = 10 bytes, which is "ax","ayz".
  const std::size_t per_element = separator.size() + 1 + head.size() + 2;
  const std::size_t at = out_.size();
  // Every byte is written below: no zero fill first.
  out_.resize_and_overwrite(at + ends.size() * per_element + ends.back() - 1, [&](char* base, std::size_t) {
    char* p = base + at;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
      if (i > 0) *p++ = ',';
      p = std::copy(separator.begin(), separator.end(), p);
      *p++ = '"';
      p = std::copy(head.begin(), head.end(), p);
      p = std::copy(tails.data() + begin, tails.data() + ends[i], p);
      *p++ = '"';
    }
    return static_cast<std::size_t>(p - base);
  });
  // The elements bypassed before_value(), so the flag is set by hand; without it end_array() would
  // leave out the line break before the bracket in the pretty form.
  has_items_.back() = 1;
  end_array();
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::PosInt: u64(n.u); return;
    case Number::Kind::NegInt:
      // Number::from_i64() turns 0 into PosInt, so a NegInt holding 0 can only stand for "-0".
      if (n.i == 0) {
        // The reader keeps "-0" apart from 0; write it back as it came.
        before_value();
        out_.append("-0");
        return;
      }
      i64(n.i);
      return;
    case Number::Kind::Float:
      before_value();
      out_.append(format_double(n.d));
      return;
  }
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(v.as_bool()); return;
    case Value::Kind::Number: number(v.as_number()); return;
    case Value::Kind::String: string(v.as_string()); return;
    case Value::Kind::Array:
      begin_array();
      // Recurses once per nesting level, so stack use grows with the depth of the value.
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

std::string to_string(const Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

}  // namespace velmora::json
