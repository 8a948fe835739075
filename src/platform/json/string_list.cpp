#include "platform/json/string_list.h"

#include <functional>
#include <ostream>
#include <utility>

#include "platform/huge_pages.h"

namespace velmora::json {

StringList::StringList(std::initializer_list<std::string_view> items) {
  for (std::string_view s : items) push_back(s);
}

StringList::StringList(const std::vector<std::string>& items) {
  std::size_t bytes = 0;
  for (const std::string& s : items) bytes += s.size();
  if (items.empty()) return;
  push_back(items.front());
  reserve(items.size() - 1, bytes - items.front().size());
  for (std::size_t i = 1; i < items.size(); ++i) push_back(items[i]);
}

StringList::Data& StringList::own() {
  if (!data_) data_ = std::make_shared<Data>();
  else if (data_.use_count() > 1) data_ = std::make_shared<Data>(*data_);
  data_->hash_plus_one.store(0, std::memory_order_relaxed);  // about to change
  return *data_;
}

void StringList::join_whole(const Data& d, std::string& whole, std::vector<std::uint32_t>& ends) {
  whole.clear();
  ends.clear();
  whole.reserve(d.bytes.size() + d.ends.size() * d.prefix.size());
  ends.reserve(d.ends.size());
  std::uint32_t begin = 0;
  for (const std::uint32_t end : d.ends) {
    whole += d.prefix;
    whole.append(d.bytes, begin, end - begin);
    ends.push_back(static_cast<std::uint32_t>(whole.size()));
    begin = end;
  }
}

void StringList::drop_prefix(Data& d) {
  std::string whole;
  std::vector<std::uint32_t> ends;
  join_whole(d, whole, ends);
  d.bytes = std::move(whole);
  d.ends = std::move(ends);
  d.prefix.clear();
}

void StringList::push_back(std::string_view s) {
  Data& d = own();
  if (d.ends.empty()) {
    const std::size_t dash = s.rfind('-');
    d.prefix.assign(dash == std::string_view::npos ? std::string_view() : s.substr(0, dash + 1));
  } else if (!s.starts_with(d.prefix)) {
    drop_prefix(d);
  }
  s.remove_prefix(d.prefix.size());
  d.bytes.append(s);
  d.ends.push_back(static_cast<std::uint32_t>(d.bytes.size()));
}

void StringList::reserve(std::size_t count, std::size_t bytes) {
  Data& d = own();
  d.ends.reserve(d.ends.size() + count);
  // Strings to come are taken to begin with the prefix too.
  const std::size_t shared = count * d.prefix.size();
  huge_pages::reserve(d.bytes, bytes > shared ? bytes - shared : bytes);
}

std::size_t StringList::hash() const {
  if (empty()) return 0;
  const Data& d = *data_;
  if (const std::size_t kept = d.hash_plus_one.load(std::memory_order_relaxed); kept != 0) return kept - 1;
  std::string_view whole = d.bytes;
  std::string_view cuts(reinterpret_cast<const char*>(d.ends.data()), d.ends.size() * sizeof d.ends[0]);
  // The same value as for the strings held whole (a listing's marks keep it): hashed from a
  // scratch copy of them, which stays in the cache from one list to the next.
  thread_local std::string whole_scratch;
  thread_local std::vector<std::uint32_t> ends_scratch;
  if (!d.prefix.empty()) {
    join_whole(d, whole_scratch, ends_scratch);
    whole = whole_scratch;
    cuts = std::string_view(reinterpret_cast<const char*>(ends_scratch.data()),
                            ends_scratch.size() * sizeof(std::uint32_t));
  }
  std::size_t h = std::hash<std::string_view>{}(whole);
  h ^= std::hash<std::string_view>{}(cuts) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  d.hash_plus_one.store(h + 1, std::memory_order_relaxed);
  return h;
}

bool StringList::operator==(const StringList& o) const {
  if (data_ == o.data_) return true;
  if (size() != o.size()) return false;
  if (empty()) return true;
  return data_->prefix == o.data_->prefix && data_->ends == o.data_->ends && data_->bytes == o.data_->bytes;
}

bool operator==(const StringList& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  const std::string_view prefix = a.prefix();
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::string_view s = b[i];
    if (!s.starts_with(prefix) || s.substr(prefix.size()) != a.rest(i)) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const StringList& list) {
  out << '[';
  for (std::size_t i = 0; i < list.size(); ++i) out << (i == 0 ? "\"" : ", \"") << list.prefix() << list.rest(i) << '"';
  return out << ']';
}

Status Codec<StringList>::read(TextReader& r, StringList& out) {
  if (r.peek() != '[') return std::unexpected(r.invalid_type("a sequence"));
  VELMORA_TRY(r.begin_array());
  out.clear();
  // Room for the strings up to the first ']' (the list's end unless a string holds one): a list
  // of ten thousand ids grown from empty is copied over and over. Only the bytes between the
  // quotes are counted: the room is populated up front, and the pretty form's indentation
  // would be a quarter more.
  const std::string_view rest = r.rest();
  const std::string_view span = rest.substr(0, rest.find(']'));
  std::size_t strings = 0, bytes = 0;
  for (std::size_t open = span.find('"'); open != std::string_view::npos;) {
    const std::size_t close = span.find('"', open + 1);
    if (close == std::string_view::npos) break;
    ++strings;
    bytes += close - open - 1;
    open = span.find('"', close + 1);
  }
  std::string scratch;
  for (bool first = true;; first = false) {
    bool more;
    VELMORA_TRY(r.next_element(more));
    if (!more) break;
    if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
    std::string_view s;
    VELMORA_TRY(r.read_string_view(s, scratch));
    out.push_back(s);
    // Once the first string has set the prefix the others are taken to share.
    if (first && strings > 1) out.reserve(strings - 1, bytes > s.size() ? bytes - s.size() : 0);
  }
  r.end_container();
  return {};
}

Status Codec<StringList>::from_value(const Value& v, StringList& out) {
  if (!v.is_array()) return std::unexpected(invalid_type_message(v, "a sequence"));
  out.clear();
  for (const Value& e : v.as_array()) {
    if (!e.is_string()) return std::unexpected(invalid_type_message(e, "a string"));
    out.push_back(e.as_string());
  }
  return {};
}

}  // namespace velmora::json
