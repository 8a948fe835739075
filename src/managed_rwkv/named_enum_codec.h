// named_enum_codec.h: JSON codec for the subsystem's small enums, written as their JSON names.
//
//   template <> struct json::Codec<E> : managed_rwkv::NamedEnumCodec<E, json_name_of_E, N> {};
//
// where the N values 0..N-1 of E are the variants and json_name_of_E gives each one's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/record_description.h"

namespace velmora::managed_rwkv {

template <class E, std::string_view (*Name)(E), int Count>
struct NamedEnumCodec {
  static json::Status read(json::TextReader& r, E& out) {
    std::string text;
    VELMORA_TRY(json::Codec<std::string>::read(r, text));
    return from_text(text, out);
  }
  static json::Status from_value(const json::Value& v, E& out) {
    std::string text;
    VELMORA_TRY(json::Codec<std::string>::from_value(v, text));
    return from_text(text, out);
  }
  static void write(json::Writer& w, E v) { w.string(Name(v)); }
  static std::string json_type() {
    std::vector<std::string_view> names;
    for (int i = 0; i < Count; ++i) names.push_back(Name(static_cast<E>(i)));
    return json::one_of_text(names);
  }

 private:
  static json::Status from_text(std::string_view text, E& out) {
    for (int i = 0; i < Count; ++i) {
      if (Name(static_cast<E>(i)) == text) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected("unknown variant `" + std::string(text) + "`");
  }
};

}  // namespace velmora::managed_rwkv
