// value.h: a parsed JSON value, as command arguments and free-form record fields hold it.
//
// Objects keep each key once, in ascending byte order; a key given twice in the text keeps its
// last value. Numbers keep the form they were read in: a non-negative integer (u64), a negative
// integer (i64) or a floating-point number (double).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Number {
  enum class Kind : std::uint8_t { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  std::uint64_t u = 0;  // PosInt
  std::int64_t i = 0;   // NegInt
  double d = 0.0;       // Float

  static Number from_u64(std::uint64_t v) { return {Kind::PosInt, v, 0, 0.0}; }
  static Number from_i64(std::int64_t v) {
    return v < 0 ? Number{Kind::NegInt, 0, v, 0.0} : from_u64(static_cast<std::uint64_t>(v));
  }
  static Number from_double(double v) { return {Kind::Float, 0, 0, v}; }
  bool operator==(const Number& o) const;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(Number n) : data_(n) {}
  Value(int v) : data_(Number::from_i64(v)) {}
  Value(std::int64_t v) : data_(Number::from_i64(v)) {}
  Value(std::uint64_t v) : data_(Number::from_u64(v)) {}
  Value(std::uint32_t v) : data_(Number::from_u64(v)) {}
  Value(double v) : data_(Number::from_double(v)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::make_unique<Array>(std::move(a))) {}
  Value(Object o) : data_(std::make_unique<Object>(std::move(o))) {}

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // REQUIRES: the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return *std::get<ArrayPtr>(data_); }
  Array& as_array() { return *std::get<ArrayPtr>(data_); }
  const Object& as_object() const { return *std::get<ObjectPtr>(data_); }
  Object& as_object() { return *std::get<ObjectPtr>(data_); }

  // The member `key` of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Sets member `key` of an object (a null value becomes an empty object first).
  Value& set(std::string key, Value v);
  // Appends to an array (a null value becomes an empty array first).
  Value& push_back(Value v);

  bool operator==(const Value& other) const;

 private:
  // Containers sit behind pointers so that Value stays small; copies are deep.
  using ArrayPtr = std::unique_ptr<Array>;
  using ObjectPtr = std::unique_ptr<Object>;
  std::variant<std::monostate, bool, Number, std::string, ArrayPtr, ObjectPtr> data_;
};

// The words that name a value in reader messages: `string "a"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);

// A double in the shortest form that reads back to the same value, always with a decimal point
// or an exponent ("1.0", "0.1", "1e300").
std::string format_double(double d);

}  // namespace velmora::json
