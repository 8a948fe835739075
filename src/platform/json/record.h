// record.h: records described once by a field table, read and written from it.
//
// A record type T is a plain struct; its table is a specialisation
//
//   template <> struct json::RecordTraits<Example> {
//     static constexpr std::string_view name = "Example";
//     static constexpr auto fields = std::make_tuple(
//         json::required("id", &Example::id),
//         json::optional("note", &Example::note),       // std::optional member
//         json::defaulted("tags", &Example::tags));     // absent: the member's initial value
//   };
//
// and then, for T and for every type built from supported ones (std::string, bool, uint32_t,
// uint64_t, std::optional<X>, std::vector<X>, StringMap, Value, other records):
//   read_text<T>(text)   the whole text as one T (file form: keys in text order, a repeated key
//                        refused, messages with line and column, "trailing characters");
//   from_value<T>(value) an already parsed value (argument form: keys in ascending order, no
//                        position, "fewer elements in array" for a long array form); the value
//                        kept the last of a repeated key, so argument readers first pass the
//                        text's repeats (parse_noting_repeats) to refuse_read_repeats<T>;
//   write_text(v, style) / write(writer, v)  every key, in table order (a when_set key only
//                        when it holds a value);
//   to_value(v)          what write_text gives, as a parsed value (objects in key order).
//
// Kinds of key on read: required (absent fails with "missing field `k`"), optional (absent or
// null gives none), defaulted (absent keeps the member's initial value; null is a type error),
// optional_defaulted (absent or null gives none), when_set (read as optional_defaulted; left out
// on write while the member is none or null). In the array form, defaulted, optional_defaulted
// and when_set keys may be cut off at the end; others must be reached.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/parallel.h"
#include "platform/try.h"

namespace velmora::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted, OptionalDefaulted, WhenSet };

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Presence::Optional};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted};
}
template <class T, class M>
constexpr Field<T, M> optional_defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::OptionalDefaulted};
}

template <class T, class M>
constexpr Field<T, M> when_set(std::string_view key, M T::*member) {
  return {key, member, Presence::WhenSet};
}

template <class T>
struct RecordTraits;

template <class T>
concept Record = requires {
  { RecordTraits<T>::name } -> std::convertible_to<std::string_view>;
  RecordTraits<T>::fields;
};

// A map from text to text; written in the table's own iteration order.
using StringMap = std::unordered_map<std::string, std::string>;

inline std::string invalid_type_message(const Value& v, std::string_view expected) {
  std::string out = "invalid type: " + describe(v) + ", expected ";
  out += expected;
  return out;
}

template <class M>
struct Codec;

template <>
struct Codec<std::string> {
  static Status read(TextReader& r, std::string& out) {
    if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
    return r.read_string(out);
  }
  static Status from_value(const Value& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(invalid_type_message(v, "a string"));
    out = v.as_string();
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static Status read(TextReader& r, bool& out) {
    int c = r.peek();
    if (c == 't' || c == 'f') {
      Value v;
      VELMORA_TRY(r.read_value(v));
      out = v.as_bool();
      return {};
    }
    return std::unexpected(r.invalid_type("a boolean"));
  }
  static Status from_value(const Value& v, bool& out) {
    if (!v.is_bool()) return std::unexpected(invalid_type_message(v, "a boolean"));
    out = v.as_bool();
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Unsigned integers: a plain non-negative integer within the width. A negative or wider integer
// is an out-of-range value; a fraction, an exponent or any other JSON type is a type error.
template <class U>
  requires(std::same_as<U, std::uint16_t> || std::same_as<U, std::uint32_t> || std::same_as<U, std::uint64_t>)
struct Codec<U> {
  static constexpr std::string_view name = std::same_as<U, std::uint16_t>   ? "u16"
                                           : std::same_as<U, std::uint32_t> ? "u32"
                                                                            : "u64";

  static std::string out_of_range(std::string_view found) {
    std::string out = "invalid value: integer `";
    out += found;
    out += "`, expected ";
    out += name;
    return out;
  }
  static bool is_integer_text(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }
  // The out-of-range or type message for `n`, or empty when it reads into `out`.
  static std::string check(const Number& n, std::string_view text, U& out) {
    switch (n.kind) {
      case Number::Kind::PosInt:
        if (n.u > std::numeric_limits<U>::max()) return out_of_range(std::to_string(n.u));
        out = static_cast<U>(n.u);
        return {};
      case Number::Kind::NegInt: return out_of_range(n.i == 0 ? "-0" : std::to_string(n.i));
      case Number::Kind::Float:
        // An integer too wide for 64 bits is held as a float; it is still out of range.
        if (!text.empty() && is_integer_text(text)) return out_of_range(text);
        return "invalid type: " + describe(n) + ", expected " + std::string(name);
    }
    return {};
  }
  static Status read(TextReader& r, U& out) {
    int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type(name));
    std::size_t start = r.offset();
    Number n;
    VELMORA_TRY(r.read_number(n));
    std::string error = check(n, r.text_between(start, r.offset()), out);
    if (error.empty()) return {};
    return std::unexpected(r.error(error));
  }
  static Status from_value(const Value& v, U& out) {
    if (!v.is_number()) return std::unexpected(invalid_type_message(v, name));
    std::string error = check(v.as_number(), {}, out);
    if (error.empty()) return {};
    return std::unexpected(error);
  }
  static void write(Writer& w, U v) { w.u64(v); }
};

// A floating-point number: any JSON number on read; written in its shortest form ("0.25", "1.0").
template <>
struct Codec<double> {
  static Status read(TextReader& r, double& out) {
    int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type("f64"));
    Number n;
    VELMORA_TRY(r.read_number(n));
    out = to_double(n);
    return {};
  }
  static Status from_value(const Value& v, double& out) {
    if (!v.is_number()) return std::unexpected(invalid_type_message(v, "f64"));
    out = to_double(v.as_number());
    return {};
  }
  static void write(Writer& w, double v) { w.number(Number::from_double(v)); }
  static double to_double(const Number& n) {
    switch (n.kind) {
      case Number::Kind::PosInt: return static_cast<double>(n.u);
      case Number::Kind::NegInt: return n.i == 0 ? -0.0 : static_cast<double>(n.i);
      case Number::Kind::Float: return n.d;
    }
    return 0.0;
  }
};

// A fixed number of elements, written as an array (request bodies only: no reader).
template <class X, std::size_t N>
struct Codec<std::array<X, N>> {
  static void write(Writer& w, const std::array<X, N>& v) {
    w.begin_array();
    for (const X& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
};

template <>
struct Codec<Value> {
  static Status read(TextReader& r, Value& out) { return r.read_value(out); }
  static Status from_value(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static Status read(TextReader& r, std::optional<X>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null();
    }
    X x{};
    VELMORA_TRY(Codec<X>::read(r, x));
    out = std::move(x);
    return {};
  }
  static Status from_value(const Value& v, std::optional<X>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    X x{};
    VELMORA_TRY(Codec<X>::from_value(v, x));
    out = std::move(x);
    return {};
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) Codec<X>::write(w, *v);
    else w.null();
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static Status read(TextReader& r, std::vector<X>& out) {
    if (r.peek() != '[') return std::unexpected(r.invalid_type("a sequence"));
    VELMORA_TRY(r.begin_array());
    out.clear();
    for (;;) {
      bool more;
      VELMORA_TRY(r.next_element(more));
      if (!more) break;
      VELMORA_TRY(Codec<X>::read(r, out.emplace_back()));
      if (out.size() == 1) read_following_side_by_side(r, out);
    }
    r.end_container();
    return {};
  }

  // A large library's index is one long array of records: after its first element, the ones
  // that follow are read on several threads where the text lets them be cut (see
  // cut_following_objects). Where any piece does not read whole nothing is taken, and the reader
  // goes on one element at a time from where it was, with its own messages.
  static void read_following_side_by_side(TextReader& r, std::vector<X>& out) {
    constexpr std::size_t kMinBytes = std::size_t{8} << 20;
    const std::vector<std::string_view> pieces = r.cut_following_objects(kMinBytes);
    if (pieces.size() < 2) return;
    std::vector<X> read(pieces.size());
    std::atomic<bool> whole = true;
    platform::run_in_parallel(pieces.size(), {.min_range = 8}, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end && whole; ++i) {
        TextReader piece = r.reader_of(pieces[i]);
        if (!Codec<X>::read(piece, read[i]) || !piece.expect_end()) whole = false;
      }
    });
    if (!whole) return;
    out.reserve(1 + read.size());
    std::move(read.begin(), read.end(), std::back_inserter(out));
    r.skip_past(pieces.back());
  }
  static Status from_value(const Value& v, std::vector<X>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type_message(v, "a sequence"));
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) VELMORA_TRY(Codec<X>::from_value(e, out.emplace_back()));
    return {};
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const X& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
};

template <>
struct Codec<StringMap> {
  static Status read(TextReader& r, StringMap& out) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type("a map"));
    VELMORA_TRY(r.begin_object());
    out.clear();
    std::string scratch;
    for (;;) {
      bool more;
      std::string_view key;
      VELMORA_TRY(r.next_member(more, key, scratch));
      if (!more) break;
      std::string name(key);
      std::string value;
      VELMORA_TRY(Codec<std::string>::read(r, value));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    r.end_container();
    return {};
  }
  static Status from_value(const Value& v, StringMap& out) {
    if (!v.is_object()) return std::unexpected(invalid_type_message(v, "a map"));
    out.clear();
    for (const auto& [k, e] : v.as_object()) {
      std::string value;
      VELMORA_TRY(Codec<std::string>::from_value(e, value));
      out.emplace(k, std::move(value));
    }
    return {};
  }
  static void write(Writer& w, const StringMap& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      w.string(e);
    }
    w.end_object();
  }
};

// Whether reading an M takes the key at the end of `path` (member names and element positions
// from M's value down): of the keys a text repeated, those a reader would have to choose
// between. Keys that no field names are skipped, as the file reader skips them; a free-form
// value takes every key. Scalars and lists of strings take none.
template <class M>
struct Repeats {
  static bool read(std::span<const std::string>) { return false; }
};
template <class X>
struct Repeats<std::optional<X>> : Repeats<X> {};
template <class X>
struct Repeats<std::vector<X>> {
  // The first step is an element's position.
  static bool read(std::span<const std::string> path) { return path.size() > 1 && Repeats<X>::read(path.subspan(1)); }
};
template <>
struct Repeats<Value> {
  static bool read(std::span<const std::string>) { return true; }
};
template <>
struct Repeats<StringMap> {
  static bool read(std::span<const std::string> path) { return path.size() == 1; }
};

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;

template <class T>
constexpr std::array<std::string_view, field_count<T>> field_keys = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, field_count<T>>{std::get<I>(RecordTraits<T>::fields).key...};
}(std::make_index_sequence<field_count<T>>{});

template <class T>
constexpr std::array<Presence, field_count<T>> field_presence = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Presence, field_count<T>>{std::get<I>(RecordTraits<T>::fields).presence...};
}(std::make_index_sequence<field_count<T>>{});

// Whether every member name of T goes out as it stands (no '"', '\\' or control character):
// worked out once, as the table is compiled, so writing a record scans none of its names.
template <class T>
constexpr bool keys_need_no_escape = [] {
  for (std::string_view key : field_keys<T>) {
    for (const char ch : key) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\' || c < 0x20) return false;
    }
  }
  return true;
}();

constexpr bool may_cut_off(Presence p) {
  return p == Presence::Defaulted || p == Presence::OptionalDefaulted || p == Presence::WhenSet;
}

template <class M>
bool is_set(const M&) {
  return true;
}
template <class X>
bool is_set(const std::optional<X>& v) {
  return v.has_value();
}
inline bool is_set(const Value& v) { return !v.is_null(); }

template <class T, std::size_t I>
Status read_field(TextReader& r, T& out) {
  constexpr auto f = std::get<I>(RecordTraits<T>::fields);
  using M = typename decltype(f)::Member;
  return Codec<M>::read(r, out.*(f.member));
}

template <class T, std::size_t I>
Status field_from_value(const Value& v, T& out) {
  constexpr auto f = std::get<I>(RecordTraits<T>::fields);
  using M = typename decltype(f)::Member;
  return Codec<M>::from_value(v, out.*(f.member));
}

template <class T>
constexpr auto field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Status (*)(TextReader&, T&), field_count<T>>{&read_field<T, I>...};
}(std::make_index_sequence<field_count<T>>{});

template <class T>
constexpr auto field_value_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Status (*)(const Value&, T&), field_count<T>>{&field_from_value<T, I>...};
}(std::make_index_sequence<field_count<T>>{});

template <class T, std::size_t I>
bool field_repeat(std::span<const std::string> path) {
  using M = typename std::remove_cvref_t<decltype(std::get<I>(RecordTraits<T>::fields))>::Member;
  return Repeats<M>::read(path);
}

template <class T>
constexpr auto field_repeats = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool (*)(std::span<const std::string>), field_count<T>>{&field_repeat<T, I>...};
}(std::make_index_sequence<field_count<T>>{});

template <class T>
std::string length_text() {
  return "struct " + std::string(RecordTraits<T>::name) + " with " + std::to_string(field_count<T>) +
         (field_count<T> == 1 ? " element" : " elements");
}

// The first key from `from` on that an array form must reach, or field_count when none.
template <class T>
std::size_t first_uncut(std::size_t from) {
  for (std::size_t i = from; i < field_count<T>; ++i) {
    if (!may_cut_off(field_presence<T>[i])) return i;
  }
  return field_count<T>;
}

template <class T>
std::optional<std::string_view> first_missing(const std::bitset<field_count<T>>& seen) {
  for (std::size_t i = 0; i < field_count<T>; ++i) {
    if (!seen[i] && field_presence<T>[i] == Presence::Required) return field_keys<T>[i];
  }
  return std::nullopt;
}

inline std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

}  // namespace detail

// The position of `key` in T's table, or none for a key to skip.
template <Record T>
std::optional<std::size_t> field_index(std::string_view key) {
  const auto& keys = detail::field_keys<T>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

template <Record T>
struct Repeats<T> {
  static bool read(std::span<const std::string> path) {
    if (path.empty()) return false;
    auto index = field_index<T>(path.front());
    if (!index) {
      // The array form: a field by its position, never itself the repeated key.
      std::size_t position = 0;
      const std::string& step = path.front();
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), position);
      if (ec != std::errc() || end != step.data() + step.size() || position >= detail::field_count<T>) return false;
      if (path.size() == 1) return false;
      index = position;
    }
    if (path.size() == 1) return true;
    return detail::field_repeats<T>[*index](path.subspan(1));
  }
};

// The first of `repeated` (key paths inside one T's value, as parse_noting_repeats gives them)
// that reading a T takes, as the file reader's refusal: "duplicate field `<key>`".
template <class T>
Status refuse_read_repeats(const std::vector<KeyPath>& repeated) {
  for (const KeyPath& path : repeated) {
    if (Repeats<T>::read(path)) return std::unexpected("duplicate field `" + path.back() + "`");
  }
  return {};
}

template <Record T>
struct Codec<T> {
  static constexpr std::size_t N = detail::field_count<T>;

  static Status read(TextReader& r, T& out) {
    int c = r.peek();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return std::unexpected(r.invalid_type("struct " + std::string(RecordTraits<T>::name)));
  }

  static Status read_object(TextReader& r, T& out) {
    VELMORA_TRY(r.begin_object());
    std::bitset<N> seen;
    std::string scratch;
    for (;;) {
      bool more;
      std::string_view key;
      VELMORA_TRY(r.next_member(more, key, scratch));
      if (!more) break;
      auto index = field_index<T>(key);
      if (!index) {
        VELMORA_TRY(r.skip_value());
        continue;
      }
      if (seen[*index]) {
        return std::unexpected(r.error("duplicate field `" + std::string(detail::field_keys<T>[*index]) + "`"));
      }
      seen[*index] = true;
      VELMORA_TRY(detail::field_readers<T>[*index](r, out));
    }
    if (auto missing = detail::first_missing<T>(seen)) {
      return std::unexpected(r.error(detail::missing_field(*missing)));
    }
    r.end_container();
    return {};
  }

  static Status read_array(TextReader& r, T& out) {
    VELMORA_TRY(r.begin_array());
    for (std::size_t i = 0; i < N; ++i) {
      bool more;
      VELMORA_TRY(r.next_element(more));
      if (!more) {
        std::size_t need = detail::first_uncut<T>(i);
        if (need < N) {
          return std::unexpected(
              r.error("invalid length " + std::to_string(need) + ", expected " + detail::length_text<T>()));
        }
        r.end_container();
        return {};
      }
      VELMORA_TRY(detail::field_readers<T>[i](r, out));
    }
    int c = r.peek();
    if (c == ']') {
      r.end_container();
      return {};
    }
    if (c == ',') {
      r.advance();
      r.peek();
      return std::unexpected(r.error_at(r.offset() + 1, "trailing characters"));
    }
    if (c == -1) return std::unexpected(r.error("EOF while parsing a list"));
    return std::unexpected(r.error_at(r.offset() + 1, "expected `,` or `]`"));
  }

  static Status from_value(const Value& v, T& out) {
    if (v.is_object()) {
      std::bitset<N> seen;
      for (const auto& [key, member] : v.as_object()) {
        auto index = field_index<T>(key);
        if (!index) continue;
        seen[*index] = true;
        VELMORA_TRY(detail::field_value_readers<T>[*index](member, out));
      }
      if (auto missing = detail::first_missing<T>(seen)) return std::unexpected(detail::missing_field(*missing));
      return {};
    }
    if (v.is_array()) {
      const Array& items = v.as_array();
      for (std::size_t i = 0; i < N; ++i) {
        if (i >= items.size()) {
          std::size_t need = detail::first_uncut<T>(i);
          if (need < N) {
            return std::unexpected("invalid length " + std::to_string(need) + ", expected " + detail::length_text<T>());
          }
          return {};
        }
        VELMORA_TRY(detail::field_value_readers<T>[i](items[i], out));
      }
      if (items.size() > N) {
        return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
      }
      return {};
    }
    return std::unexpected(invalid_type_message(v, "struct " + std::string(RecordTraits<T>::name)));
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, f, v), ...); }, RecordTraits<T>::fields);
    w.end_object();
  }

  template <class M>
  static void write_field(Writer& w, const Field<T, M>& f, const T& v) {
    const M& member = v.*(f.member);
    if (f.presence == Presence::WhenSet && !detail::is_set(member)) return;
    if constexpr (detail::keys_need_no_escape<T>) w.plain_key(f.key);
    else w.key(f.key);
    Codec<M>::write(w, member);
  }
};

// The whole text as one T: one value, then only white space. The text must be valid UTF-8.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  TextReader r(text);
  T out{};
  VELMORA_TRY(Codec<T>::read(r, out));
  VELMORA_TRY(r.expect_end());
  return out;
}

// T from an already parsed value (command arguments).
template <class T>
std::expected<T, std::string> from_value(const Value& v) {
  T out{};
  VELMORA_TRY(Codec<T>::from_value(v, out));
  return out;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
void append_text(std::string& out, const T& v, Style style) {
  Writer w(out, style);
  Codec<T>::write(w, v);
}

// The text of `v` handed to `put` in pieces of about `piece_bytes` (Writer::put_pieces), in one
// room reused from piece to piece.
template <class T>
void write_pieces(const T& v, Style style, const std::function<void(std::string_view)>& put,
                  std::size_t piece_bytes = std::size_t{1} << 18) {
  std::string room;
  room.reserve(piece_bytes + piece_bytes / 4);
  Writer w(room, style);
  w.put_pieces(put, piece_bytes);
  Codec<T>::write(w, v);
  if (!room.empty()) put(room);
}

template <class T>
std::string write_text(const T& v, Style style) {
  std::string out;
  append_text(out, v, style);
  return out;
}

// The written text read back: an object then holds its keys in ascending byte order, as the
// details objects of journal lines and command results built from several records do.
template <class T>
Value to_value(const T& v) {
  return parse(write_text(v, Style::Compact)).value_or(Value());
}

// Adds the keys of `record`'s value to the object `into`: one details object made of two records.
template <class T>
void add_members(Value& into, const T& record) {
  Value members = to_value(record);
  for (auto& [key, member] : members.as_object()) into.set(key, std::move(member));
}

}  // namespace velmora::json
