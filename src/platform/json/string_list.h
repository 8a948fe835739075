// string_list.h: a list of strings kept in one buffer and shared between copies until one of
// them changes.
//
// Job summaries carry every block id of every source file. As separate strings a library of a
// thousand long documents held millions of small allocations, and every copy of the job list
// made them again; here a list is two allocations, and a copy costs a reference count. Ids of
// one document differ only at their end ("<document>-block-<n>"): the part every string of the
// list begins with is kept once, which makes a large index's lists a sixth of their size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.h"

namespace velmora::json {

class StringList {
 public:
  StringList() = default;
  StringList(std::initializer_list<std::string_view> items);
  // Implicit: a list of strings reads as the same list.
  StringList(const std::vector<std::string>& items);  // NOLINT(google-explicit-constructor)

  std::size_t size() const { return data_ ? data_->ends.size() : 0; }
  bool empty() const { return size() == 0; }
  // The bytes of all the strings together.
  std::size_t bytes() const { return data_ ? data_->bytes.size() + size() * data_->prefix.size() : 0; }
  // String i is prefix() followed by rest(i).
  std::string_view prefix() const { return data_ ? std::string_view(data_->prefix) : std::string_view(); }
  std::string_view rest(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : data_->ends[i - 1];
    return std::string_view(data_->bytes).substr(begin, data_->ends[i] - begin);
  }
  // Every rest one after another, and where each ends in them.
  std::string_view rests() const { return data_ ? std::string_view(data_->bytes) : std::string_view(); }
  std::span<const std::uint32_t> rest_ends() const {
    return data_ ? std::span<const std::uint32_t>(data_->ends) : std::span<const std::uint32_t>();
  }
  std::string operator[](std::size_t i) const {
    std::string s(prefix());
    s += rest(i);
    return s;
  }

  void push_back(std::string_view s);
  void clear() { data_.reset(); }
  // Room for `count` more strings of `bytes` bytes in all.
  void reserve(std::size_t count, std::size_t bytes = 0);

  // A hash of the strings and where they part.
  std::size_t hash() const;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;
    const_iterator() = default;
    const_iterator(const StringList* list, std::size_t i) : list_(list), i_(i) {}
    std::string operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const StringList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const StringList& o) const;
  friend bool operator==(const StringList& a, const std::vector<std::string>& b);

 private:
  // The prefix is the first string up to its last "-", while every string begins with it (else
  // empty): it follows from the strings alone, so equal lists are held alike.
  struct Data {
    std::string prefix;               // what every string begins with
    std::string bytes;                // the rest of each string, one after another
    std::vector<std::uint32_t> ends;  // where each rest ends in `bytes`
    // hash() + 1 once taken, else 0: a shared list never changes, and a listing asks twice.
    mutable std::atomic<std::size_t> hash_plus_one{0};

    Data() = default;
    Data(const Data& o) : prefix(o.prefix), bytes(o.bytes), ends(o.ends) {}
  };
  Data& own();  // the buffer, copied first while another list still shares it
  static void drop_prefix(Data& d);  // each string held whole again
  // The strings held whole, one after another, and where each ends.
  static void join_whole(const Data& d, std::string& whole, std::vector<std::uint32_t>& ends);

  std::shared_ptr<Data> data_;  // none: empty; never changed while shared
};

std::ostream& operator<<(std::ostream& out, const StringList& list);

template <>
struct Codec<StringList> {
  static Status read(TextReader& r, StringList& out);
  static Status from_value(const Value& v, StringList& out);
  static void write(Writer& w, const StringList& v) { w.strings(v.prefix(), v.rests(), v.rest_ends()); }
};

}  // namespace velmora::json
