/*
 * Reads JSON text through a cursor, `p_`, that moves forward over the bytes, and reports each
 * failure as a message with line and column. Containers are pulled: begin_object() or
 * begin_array(), then next_member() or next_element() before each value, and end_container() once
 * `more` comes back false; a "first" flag for each depth tells whether a comma is due.
 * read_value() and skip_value() drive these calls recursively, to build a Value or only to check
 * the text. parse() and parse_noting_repeats() wrap a reader with a UTF-8 check before and an
 * end-of-text check after.
 */
#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/json/string_scan.h"
#include "platform/parallel.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::json {

namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends `cp` as UTF-8 in one to four bytes: 0x20AC becomes E2 82 AC. It does not test for
// surrogates; read_string_view() has joined or refused them before it calls.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Skips white space and returns the next byte without consuming it. The cast to unsigned char
// keeps bytes from 0x80 up positive, so that a byte 0xFF is not taken for the -1 that means the
// end.
int TextReader::peek() {
  while (p_ != end_ && is_ws(*p_)) ++p_;
  return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
}

std::string TextReader::error_at(std::size_t at, std::string_view message) const {
  std::size_t line = 1, column = 0;
  const char* stop = begin_ + std::min<std::size_t>(at, static_cast<std::size_t>(end_ - begin_));
  for (const char* q = begin_; q != stop; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::string out(message);
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

Status TextReader::expect_end() {
  if (peek() != -1) return std::unexpected(error_at(offset() + 1, "trailing characters"));
  return {};
}

// Looks only at the letters of `word`, not at what follows them: "nullx" passes here and fails in
// the next step, which finds "x" where a comma, a closing bracket or the end is due.
Status TextReader::read_literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
    if (*p_ != c) return std::unexpected(error_at(offset() + 1, "expected ident"));
    ++p_;
  }
  return {};
}

// Four digits of either case, the highest first: "00e9" gives 0xE9. Each digit is consumed before
// it is tested.
Status TextReader::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return std::unexpected(error("EOF while parsing a string"));
    char c = *p_++;
    std::uint32_t v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::unexpected(error("invalid escape"));
    out = out * 16 + v;
  }
  return {};
}

// `out` points into the text itself when the string has no escape, and into `scratch` otherwise,
// so it holds only while both stay unchanged. Bytes from 0x80 up are not examined here, which is
// why parse() checks the UTF-8 first.
Status TextReader::read_string_view(std::string_view& out, std::string& scratch) {
  // REQUIRES: *p_ == '"'
  ++p_;
  const char* start = p_;
  // Fast path: no escape before the closing quote.
  p_ = detail::find_string_special(p_, end_);
  if (p_ == end_) return std::unexpected(error("EOF while parsing a string"));
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return {};
  }
  // The scan stopped at an escape or a control character. What came before it is kept, and the
  // loop starts again at that same byte with an empty run.
  scratch.assign(start, p_);
  while (p_ != end_) {
    // Plain bytes up to the next quote, escape or control character go in as one run.
    const char* run = p_;
    p_ = detail::find_string_special(p_, end_);
    scratch.append(run, p_);
    if (p_ == end_) break;
    char c = *p_++;
    if (c == '"') {
      out = scratch;
      return {};
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // The scan stops at three sorts of byte; with the quote and the control characters dealt with,
    // `c` is a backslash. A text that ends right after it is unfinished, not a bad escape.
    if (p_ == end_) break;
    char e = *p_++;
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        if (auto st = read_hex4(cp); !st) return st;
        if (cp >= 0xDC00 && cp <= 0xDFFF) { return std::unexpected(error("lone leading surrogate in hex escape")); }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return std::unexpected(error("unexpected end of hex escape"));
          }
          p_ += 2;
          std::uint32_t low;
          if (auto st = read_hex4(low); !st) return st;
          if (low < 0xDC00 || low > 0xDFFF) { return std::unexpected(error("lone leading surrogate in hex escape")); }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(scratch, cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
  return std::unexpected(error("EOF while parsing a string"));
}

Status TextReader::read_string(std::string& out) {
  std::string_view view;
  std::string scratch;
  if (auto st = read_string_view(view, scratch); !st) return st;
  // Equal pointers mean that the string had escapes and was built in `scratch`, which can then be
  // moved. Otherwise the view lies in the text and is copied, so that `out` does not depend on the
  // text's lifetime.
  if (view.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(view);
  }
  return {};
}

// Walks the JSON grammar first, then converts the span it covered. Whole numbers that fit become
// 64-bit integers and all others doubles: 18446744073709551615 stays exact, while
// 18446744073709551616 goes on to the floating-point branch.
Status TextReader::read_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (p_ != end_ && *p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
  if (!is_digit(*p_)) return std::unexpected(error_at(offset() + 1, "invalid number"));
  const char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
    // JSON allows no leading zero, so "01" is refused here instead of being read as 0 with a stray
    // 1 behind it.
    if (p_ != end_ && is_digit(*p_)) return std::unexpected(error_at(offset() + 1, "invalid number"));
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  const char* int_end = p_;
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(*p_)) return std::unexpected(error_at(offset() + 1, "invalid number"));
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(*p_)) return std::unexpected(error_at(offset() + 1, "invalid number"));
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(int_start, int_end, v);
    if (ec == std::errc()) {
      if (!negative) {
        out = Number::from_u64(v);
        return {};
      }
      if (v == 0) {
        // "-0" is a negative zero; keep it apart from a plain 0.
        out = Number{Number::Kind::NegInt, 0, 0, 0.0};
        return {};
      }
      // A negative number may reach 2^63, one more than INT64_MAX. The subtraction is done
      // unsigned, where it wraps by rule: v = 5 gives 2^64 - 5, which the cast turns into -5.
      // Negating a signed value would overflow for the lowest number.
      if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out = Number{Number::Kind::NegInt, 0, static_cast<std::int64_t>(0 - v), 0.0};
        return {};
      }
    }
    // Beyond 64 bits: held as a floating-point number.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no JSON value.
    bool tiny = false;
    for (const char* q = start; q != p_; ++q) {
      if (*q == 'e' || *q == 'E') {
        tiny = q + 1 != p_ && q[1] == '-';
        break;
      }
    }
    if (!tiny) return std::unexpected(error("number out of range"));
    // The sign outlives the underflow: -1e-400 reads as -0.0, whereas 1e400 has been refused
    // above.
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  out = Number::from_double(d);
  return {};
}

// Expects the cursor on the "{". The depth is tested before set_first(), so the flag's index stays
// below kMaxDepth; the same limit bounds the recursion of read_value() and skip_value().
Status TextReader::begin_object() {
  if (++depth_ > kMaxDepth) return std::unexpected(error_at(offset() + 1, "recursion limit exceeded"));
  ++p_;
  set_first(depth_ - 1, true);
  return {};
}

Status TextReader::begin_array() {
  if (++depth_ > kMaxDepth) return std::unexpected(error_at(offset() + 1, "recursion limit exceeded"));
  ++p_;
  set_first(depth_ - 1, true);
  return {};
}

// Consumes the closing bracket that next_member() or next_element() left under the cursor when it
// set `more` to false. The enclosing container's flag needs no repair, since it was cleared before
// this one was entered.
void TextReader::end_container() {
  ++p_;
  --depth_;
}

// Stops just past the colon, so the caller must read or skip exactly one value before it calls
// again. `key` may point into `scratch` and is lost once that is reused.
Status TextReader::next_member(bool& more, std::string_view& key, std::string& scratch) {
  int c = peek();
  bool is_first = first(depth_ - 1);
  if (c == '}') {
    more = false;
    if (!is_first) {
      // A comma came before the brace.
      return {};
    }
    return {};
  }
  if (!is_first) {
    if (c == -1) return std::unexpected(error("EOF while parsing an object"));
    if (c != ',') return std::unexpected(error_at(offset() + 1, "expected `,` or `}`"));
    ++p_;
    c = peek();
    // A closing brace is accepted only where no comma went before it: {"a":1} ends above, {"a":1,}
    // fails here.
    if (c == '}') return std::unexpected(error_at(offset() + 1, "trailing comma"));
  }
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  if (c != '"') return std::unexpected(error_at(offset() + 1, "key must be a string"));
  if (auto st = read_string_view(key, scratch); !st) return st;
  c = peek();
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  if (c != ':') return std::unexpected(error_at(offset() + 1, "expected `:`"));
  ++p_;
  set_first(depth_ - 1, false);
  more = true;
  return {};
}

// Called with the cursor on the comma after an array's first object, cuts the objects after it
// into views that can be read apart from each other. It relies on a fixed indented layout and
// returns nothing when the bytes around the cursor differ from it. The cursor does not move, and
// the object after the last cut is in no piece, so it is left to the caller.
std::vector<std::string_view> TextReader::cut_following_objects(std::size_t min_bytes) const {
  std::vector<std::string_view> pieces;
  if (static_cast<std::size_t>(end_ - p_) < min_bytes || p_ == begin_ || p_[-1] != '}' || *p_ != ',') return pieces;
  // The white space between the first element's "," and the second's "{": a line break and the
  // elements' indentation, which must also be what stood before the first one's closing "}".
  if (end_ - p_ < 2 || p_[1] != '\n') return pieces;
  const char* next = p_ + 2;
  while (next != end_ && *next == ' ') ++next;
  const std::string_view gap(p_ + 1, static_cast<std::size_t>(next - p_ - 1));
  // A gap of three bytes is a line break and two spaces, the least that leaves room for a "]"
  // indented two spaces less. The length test before the comparison keeps it from reading in front
  // of the text.
  if (next == end_ || *next != '{' || gap.size() < 3 || static_cast<std::size_t>(p_ - 1 - begin_) < gap.size() ||
      std::string_view(p_ - 1 - gap.size(), gap.size()) != gap) {
    return pieces;
  }
  // From the second element's "{" on.
  const std::string_view text(next, static_cast<std::size_t>(end_ - next));
  // With four spaces of indentation this is "\n    },\n    {". A raw line break is refused inside
  // a JSON string, so in valid text a match cannot lie within one.
  const std::string needle = std::string(gap) + "}," + std::string(gap) + '{';
  // The array's own end as that layout writes it: its last element's "}", then "]" on a line
  // indented one level less. An array that ends within `min_bytes` is left to the reader.
  const std::string close = "}\n" + std::string(gap.size() - 3, ' ') + ']';
  if (text.substr(0, min_bytes).find(close) != std::string_view::npos) return pieces;

  // In parts side by side: the cuts beginning in each, and the first end found in it.
  struct Part {
    std::vector<std::size_t> cuts;
    std::size_t close = std::string_view::npos;
  };
  std::vector<Part> parts(8);
  // Rounded up so that the eight parts cover the whole text: 100 bytes give parts of 13, the last
  // one holding the 9 bytes from 91 on.
  const std::size_t part = (text.size() + parts.size() - 1) / parts.size();
  // Each index writes only its own entry of `parts`, so the workers need no lock.
  platform::run_in_parallel(parts.size(), {.max_threads = parts.size()}, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // A boundary belongs to the part it begins in. The window therefore reaches needle.size() -
      // 1 bytes beyond `stop`: a match that starts on the part's last byte is still seen whole,
      // and one that starts at `stop` does not fit and is left to the next part. `close` is
      // shorter than `needle`, so the window is long enough for it too.
      const std::size_t stop = std::min(text.size(), (k + 1) * part);
      // Whatever begins before `stop`, and no further.
      const std::string_view window = text.substr(0, stop + needle.size() - 1);
      const std::size_t found = window.find(close, k * part);
      if (found < stop) parts[k].close = found;
      const std::size_t last = std::min(stop, parts[k].close);
      for (std::size_t at = window.find(needle, k * part); at < last; at = window.find(needle, at + 1)) {
        parts[k].cuts.push_back(at);
      }
    }
  });
  std::size_t start = 0;
  for (const Part& p : parts) {
    for (const std::size_t at : p.cuts) {
      // With a gap of 5 and a cut at 20, the "}" is at 25 and `past` is 26; the comma and the
      // second gap take 26 to 31, and the next piece starts at its "{" at 32.
      const std::size_t past = at + gap.size() + 1;  // just past the "}"
      pieces.push_back(text.substr(start, past - start));
      start = past + 1 + gap.size();
    }
    // Matches in later parts lie behind the array's end and belong to something else. Those in
    // this part were already held below `close`.
    if (p.close != std::string_view::npos) break;
  }
  return pieces;
}

// The new reader takes over the depth, so the nesting limit counts the containers around the piece
// as well. The "first" flags are not carried over: the piece is meant to be read as one value,
// whose own begin call sets the flag it needs.
TextReader TextReader::reader_of(std::string_view piece) const {
  TextReader r(piece);
  r.depth_ = depth_;
  return r;
}

// Leaves the cursor on the element's first byte, or on the "]" when there is none. The flag is
// cleared before the element is read, so the caller must read or skip one value before the next
// call.
Status TextReader::next_element(bool& more) {
  int c = peek();
  bool is_first = first(depth_ - 1);
  if (c == ']') {
    more = false;
    return {};
  }
  if (!is_first) {
    if (c == -1) return std::unexpected(error("EOF while parsing a list"));
    if (c != ',') return std::unexpected(error_at(offset() + 1, "expected `,` or `]`"));
    ++p_;
    c = peek();
    if (c == ']') return std::unexpected(error_at(offset() + 1, "trailing comma"));
  }
  if (c == -1) return std::unexpected(error("EOF while parsing a list"));
  set_first(depth_ - 1, false);
  more = true;
  return {};
}

// On failure `out` is not to be used: for a bad literal it has been set already, while a broken
// container leaves it as it was.
Status TextReader::read_value(Value& out) {
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(error("EOF while parsing a value"));
    case 'n': out = Value(); return read_literal("null");
    case 't': out = Value(true); return read_literal("true");
    case 'f': out = Value(false); return read_literal("false");
    case '"': {
      std::string s;
      if (auto st = read_string(s); !st) return st;
      out = Value(std::move(s));
      return {};
    }
    case '[': {
      if (auto st = begin_array(); !st) return st;
      Array items;
      for (;;) {
        bool more;
        if (auto st = next_element(more); !st) return st;
        if (!more) break;
        Value item;
        if (auto st = read_value(item); !st) return st;
        items.push_back(std::move(item));
      }
      end_container();
      out = Value(std::move(items));
      return {};
    }
    case '{': {
      if (auto st = begin_object(); !st) return st;
      Object members;
      std::string scratch;
      for (;;) {
        bool more;
        std::string_view key;
        if (auto st = next_member(more, key, scratch); !st) return st;
        if (!more) break;
        std::string name(key);
        Value item;
        if (auto st = read_value(item); !st) return st;
        // A repeated key replaces the earlier value: {"a":1,"a":2} gives 2, without an error.
        members.insert_or_assign(std::move(name), std::move(item));
      }
      end_container();
      out = Value(std::move(members));
      return {};
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (auto st = read_number(n); !st) return st;
        out = Value(n);
        return {};
      }
      return std::unexpected(error_at(offset() + 1, "expected value"));
  }
}

// Applies the same grammar and depth limit as read_value() but keeps nothing. Strings are still
// decoded and numbers converted, so a bad escape or 1e400 fails here too.
Status TextReader::skip_value() {
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(error("EOF while parsing a value"));
    case 'n': return read_literal("null");
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case '"': {
      std::string_view v;
      std::string scratch;
      return read_string_view(v, scratch);
    }
    case '[': {
      if (auto st = begin_array(); !st) return st;
      for (;;) {
        bool more;
        if (auto st = next_element(more); !st) return st;
        if (!more) break;
        if (auto st = skip_value(); !st) return st;
      }
      end_container();
      return {};
    }
    case '{': {
      if (auto st = begin_object(); !st) return st;
      std::string scratch;
      for (;;) {
        bool more;
        std::string_view key;
        if (auto st = next_member(more, key, scratch); !st) return st;
        if (!more) break;
        if (auto st = skip_value(); !st) return st;
      }
      end_container();
      return {};
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        return read_number(n);
      }
      return std::unexpected(error_at(offset() + 1, "expected value"));
  }
}

// Builds the message for a value of the wrong type. An array or object is named by its bracket and
// not read; a scalar is read and consumed, so the position lies behind it, and a malformed one
// gives its own syntax error instead.
std::string TextReader::invalid_type(std::string_view expected) {
  std::string tail = ", expected ";
  tail += expected;
  int c = peek();
  std::size_t at = offset();
  std::string found;
  switch (c) {
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case -1: return error("EOF while parsing a value");
    default: {
      Value v;
      if (auto st = read_value(v); !st) return st.error();
      found = describe(v);
      at = offset();
    }
  }
  return error_at(at, "invalid type: " + found + tail);
}

namespace {

// read_value, noting the path of every member whose key its object already had.
Status read_noting_repeats(TextReader& r, Value& out, KeyPath& path, std::vector<KeyPath>& repeated) {
  const int c = r.peek();
  if (c == '[') {
    VELMORA_TRY(r.begin_array());
    Array items;
    for (std::size_t index = 0;; ++index) {
      bool more;
      VELMORA_TRY(r.next_element(more));
      if (!more) break;
      path.push_back(std::to_string(index));
      VELMORA_TRY(read_noting_repeats(r, items.emplace_back(), path, repeated));
      path.pop_back();
    }
    r.end_container();
    out = Value(std::move(items));
    return {};
  }
  if (c != '{') return r.read_value(out);
  VELMORA_TRY(r.begin_object());
  Object members;
  std::string scratch;
  for (;;) {
    bool more;
    std::string_view key;
    VELMORA_TRY(r.next_member(more, key, scratch));
    if (!more) break;
    path.emplace_back(key);
    Value item;
    VELMORA_TRY(read_noting_repeats(r, item, path, repeated));
    // try_emplace tells whether the key was new, and the value is assigned either way, so the last
    // one wins as in read_value(). A key that stands three times is noted twice.
    auto [at, added] = members.try_emplace(path.back());
    if (!added) repeated.push_back(path);
    at->second = std::move(item);
    path.pop_back();
  }
  r.end_container();
  out = Value(std::move(members));
  return {};
}

}  // namespace

std::expected<ParsedText, std::string> parse_noting_repeats(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
  TextReader r(text);
  ParsedText out;
  KeyPath path;
  if (auto st = read_noting_repeats(r, out.value, path, out.repeated); !st) return std::unexpected(st.error());
  if (auto st = r.expect_end(); !st) return std::unexpected(st.error());
  return out;
}

// A text that does not parse gives an empty list, just like one without repeats; a caller that
// must tell them apart needs parse_noting_repeats().
std::vector<KeyPath> repeated_keys(std::string_view text) {
  auto parsed = parse_noting_repeats(text);
  return parsed ? std::move(parsed->repeated) : std::vector<KeyPath>{};
}

std::expected<Value, std::string> parse(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
  TextReader r(text);
  Value v;
  if (auto st = r.read_value(v); !st) return std::unexpected(st.error());
  // read_value() stops behind the first complete value, so without this test "1 2" would parse as
  // 1.
  if (auto st = r.expect_end(); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace velmora::json
