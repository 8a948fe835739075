#include "platform/json/string_list.h"

#include <functional>
#include <ostream>

#include "platform/huge_pages.h"

namespace velmora::json {

StringList::StringList(std::initializer_list<std::string_view> items) {
  for (std::string_view s : items) push_back(s);
}

StringList::StringList(const std::vector<std::string>& items) {
  std::size_t bytes = 0;
  for (const std::string& s : items) bytes += s.size();
  reserve(items.size(), bytes);
  for (const std::string& s : items) push_back(s);
}

StringList::Data& StringList::own() {
  if (!data_) data_ = std::make_shared<Data>();
  else if (data_.use_count() > 1) data_ = std::make_shared<Data>(*data_);
  return *data_;
}

void StringList::push_back(std::string_view s) {
  Data& d = own();
  d.bytes.append(s);
  d.ends.push_back(static_cast<std::uint32_t>(d.bytes.size()));
}

void StringList::reserve(std::size_t count, std::size_t bytes) {
  Data& d = own();
  d.ends.reserve(d.ends.size() + count);
  huge_pages::reserve(d.bytes, bytes);
}

std::size_t StringList::hash() const {
  if (empty()) return 0;
  const auto& ends = data_->ends;
  std::size_t h = std::hash<std::string_view>{}(data_->bytes);
  std::string_view cuts(reinterpret_cast<const char*>(ends.data()), ends.size() * sizeof ends[0]);
  return h ^ (std::hash<std::string_view>{}(cuts) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

bool StringList::operator==(const StringList& o) const {
  if (data_ == o.data_) return true;
  if (size() != o.size()) return false;
  if (empty()) return true;
  return data_->ends == o.data_->ends && data_->bytes == o.data_->bytes;
}

bool operator==(const StringList& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const StringList& list) {
  out << '[';
  bool first = true;
  for (std::string_view s : list) {
    out << (first ? "\"" : ", \"") << s << '"';
    first = false;
  }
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
  if (strings > 0) out.reserve(strings, bytes);
  std::string scratch;
  for (;;) {
    bool more;
    VELMORA_TRY(r.next_element(more));
    if (!more) break;
    if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
    std::string_view s;
    VELMORA_TRY(r.read_string_view(s, scratch));
    out.push_back(s);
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
