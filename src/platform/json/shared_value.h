// shared_value.h: a JSON value that never changes once made, shared between its copies.
//
// A long Markdown document has hundreds of thousands of blocks and a handful of distinct
// styles; each block keeps a reference to one of them instead of a copy of its own.
#pragma once

#include <iosfwd>
#include <memory>
#include <utility>

#include "platform/json/record.h"
#include "platform/json/value.h"

namespace velmora::json {

class SharedValue {
 public:
  SharedValue() = default;  // null
  SharedValue(Value v) : value_(std::make_shared<const Value>(std::move(v))) {}  // NOLINT(google-explicit-constructor)

  const Value& get() const {
    static const Value null;
    return value_ ? *value_ : null;
  }
  const Value& operator*() const { return get(); }
  const Value* operator->() const { return &get(); }

  bool operator==(const SharedValue& o) const { return value_ == o.value_ || get() == o.get(); }
  friend bool operator==(const SharedValue& a, const Value& b) { return a.get() == b; }

 private:
  std::shared_ptr<const Value> value_;
};

std::ostream& operator<<(std::ostream& out, const SharedValue& v);

template <>
struct Codec<SharedValue> {
  static Status read(TextReader& r, SharedValue& out) {
    Value v;
    VELMORA_TRY(r.read_value(v));
    out = SharedValue(std::move(v));
    return {};
  }
  static Status from_value(const Value& v, SharedValue& out) {
    out = SharedValue(v);
    return {};
  }
  static void write(Writer& w, const SharedValue& v) { w.value(v.get()); }
};

template <>
struct Repeats<SharedValue> : Repeats<Value> {};

}  // namespace velmora::json
