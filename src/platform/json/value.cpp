/*
 * Implements deep copying, comparison and member access for JSON values, and the wording that
 * names a value in messages. Work that depends on the kind switches on the variant's tag; arrays
 * and objects recurse through the copy and comparison of their elements. The message text for
 * numbers and strings goes through the same double formatting and escaping helpers that are
 * callable on their own.
 */
#include "platform/json/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/echo.h"

namespace velmora::json {

bool Number::operator==(const Number& o) const {
  // Kinds are compared before contents, so integer 1 and floating point 1.0 differ. A Float NaN is
  // unequal even to itself.
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::PosInt: return u == o.u;
    case Kind::NegInt: return i == o.i;
    case Kind::Float: return d == o.d;
  }
  return false;
}

Value::Value(const Value& other) {
  switch (other.kind()) {
    case Kind::Null: break;
    case Kind::Bool: data_ = other.as_bool(); break;
    case Kind::Number: data_ = other.as_number(); break;
    case Kind::String: data_ = other.as_string(); break;
    // A unique_ptr cannot be copied, so a new container is built; copying its elements comes back
    // to this constructor, level by level.
    case Kind::Array: data_ = std::make_unique<Array>(other.as_array()); break;
    case Kind::Object: data_ = std::make_unique<Object>(other.as_object()); break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before the old contents go, because `other` may sit inside this value,
    // as when an array is assigned its own first element.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::set(std::string key, Value v) {
  // A value of any other kind, not only null, is dropped for an empty object.
  if (!is_object()) data_ = std::make_unique<Object>();
  return as_object().insert_or_assign(std::move(key), std::move(v)).first->second;
}

Value& Value::push_back(Value v) {
  if (!is_array()) data_ = std::make_unique<Array>();
  return as_array().emplace_back(std::move(v));
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Number: return as_number() == other.as_number();
    case Kind::String: return as_string() == other.as_string();
    case Kind::Array: return as_array() == other.as_array();
    case Kind::Object: return as_object() == other.as_object();
  }
  return false;
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";  // JSON has no form for these
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back to the same double,
  // which fits well within 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  auto e = s.find('e');
  if (e != std::string::npos) {
    // 1e300 arrives here as "1e+300" and leaves as "1e300".
    if (e + 1 < s.size() && s[e + 1] == '+') s.erase(e + 1, 1);
    return s;
  }
  // 1.0 arrives as "1", which would read back as an integer.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // The value came from outside: a long one is cut, not repeated whole.
  for (unsigned char c : echo(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::PosInt: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::NegInt: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + format_double(n.d) + "`";
  }
  return {};
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: return describe(v.as_number());
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

}  // namespace velmora::json
