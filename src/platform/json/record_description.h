// record_description.h: a record's field table as data, for tools that describe the command
// surface (velmora-invoke --describe and the front end's generated bridge).
//
// describe_type<M>(catalogue) gives the JSON type of a member type M as text:
//   "string", "boolean", "u32", "u64", "f64", "map" (text to text), "any" (any JSON value),
//   "list of X", "X or null", "one of a|b|c" (a text from a fixed list), or a record's name;
//   a list of nullable elements is "list of (X or null)".
// Records met on the way are added to the catalogue with their fields, each once, so describing
// the types of a few commands describes every record they reach. A codec of another type says
// its own type with `static std::string json_type()`; a type that says nothing fails to compile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/shared_value.h"
#include "platform/json/string_list.h"

namespace velmora::json {

struct FieldDescription {
  std::string key;
  Presence presence{};
  std::string type;
};

struct RecordDescription {
  std::string name;
  std::vector<FieldDescription> fields;  // in table order
};

// "required", "optional", "defaulted", "optional_defaulted", "when_set".
std::string_view presence_text(Presence presence);

// "one of a|b|c" for the texts `values`.
std::string one_of_text(const std::vector<std::string_view>& values);

// The records reached so far, by name.
class RecordCatalogue {
 public:
  const std::map<std::string, RecordDescription, std::less<>>& records() const { return records_; }

  // False when `name` was already there (its fields are then not walked again).
  bool begin(std::string_view name) {
    if (records_.contains(name)) return false;
    records_.emplace(std::string(name), RecordDescription{std::string(name), {}});
    return true;
  }
  void add_field(std::string_view record, FieldDescription field) {
    records_.find(record)->second.fields.push_back(std::move(field));
  }

 private:
  std::map<std::string, RecordDescription, std::less<>> records_;
};

template <class M>
struct TypeDescription;

template <class M>
std::string describe_type(RecordCatalogue& catalogue) {
  return TypeDescription<M>::describe(catalogue);
}

// A describer that can be held as data (in a command's row).
using TypeDescriber = std::string (*)(RecordCatalogue&);

template <class M>
concept SelfDescribingCodec = requires {
  { Codec<M>::json_type() } -> std::convertible_to<std::string>;
};

template <SelfDescribingCodec M>
struct TypeDescription<M> {
  static std::string describe(RecordCatalogue&) { return Codec<M>::json_type(); }
};

template <const char* Text>
struct FixedDescription {
  static std::string describe(RecordCatalogue&) { return Text; }
};

inline constexpr char kStringType[] = "string";
inline constexpr char kBooleanType[] = "boolean";
inline constexpr char kU32Type[] = "u32";
inline constexpr char kU64Type[] = "u64";
inline constexpr char kF64Type[] = "f64";
inline constexpr char kMapType[] = "map";
inline constexpr char kAnyType[] = "any";

template <>
struct TypeDescription<std::string> : FixedDescription<kStringType> {};
template <>
struct TypeDescription<bool> : FixedDescription<kBooleanType> {};
template <>
struct TypeDescription<std::uint32_t> : FixedDescription<kU32Type> {};
template <>
struct TypeDescription<std::uint64_t> : FixedDescription<kU64Type> {};
template <>
struct TypeDescription<double> : FixedDescription<kF64Type> {};
template <>
struct TypeDescription<StringMap> : FixedDescription<kMapType> {};
template <>
struct TypeDescription<Value> : FixedDescription<kAnyType> {};
template <>
struct TypeDescription<SharedValue> : FixedDescription<kAnyType> {};

template <>
struct TypeDescription<StringList> {
  static std::string describe(RecordCatalogue&) { return "list of string"; }
};

template <class X>
struct TypeDescription<std::optional<X>> {
  static std::string describe(RecordCatalogue& catalogue) { return describe_type<X>(catalogue) + " or null"; }
};

// "list of X", with a nullable X in parentheses so that it differs from a nullable list.
std::string list_of_text(const std::string& element);

template <class X>
struct TypeDescription<std::vector<X>> {
  static std::string describe(RecordCatalogue& catalogue) { return list_of_text(describe_type<X>(catalogue)); }
};

template <class X, std::size_t N>
struct TypeDescription<std::array<X, N>> {
  static std::string describe(RecordCatalogue& catalogue) { return list_of_text(describe_type<X>(catalogue)); }
};

template <class T, class M>
FieldDescription describe_field(const Field<T, M>& field, RecordCatalogue& catalogue) {
  return {std::string(field.key), field.presence, describe_type<M>(catalogue)};
}

template <Record T>
  requires(!SelfDescribingCodec<T>)
struct TypeDescription<T> {
  static std::string describe(RecordCatalogue& catalogue) {
    const std::string_view name = RecordTraits<T>::name;
    if (catalogue.begin(name)) {
      std::apply([&](const auto&... f) { (catalogue.add_field(name, describe_field(f, catalogue)), ...); },
                 RecordTraits<T>::fields);
    }
    return std::string(name);
  }
};

}  // namespace velmora::json
