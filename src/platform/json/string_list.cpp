#include "platform/json/string_list.h"

#include <algorithm>
#include <cstring>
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

namespace {

// std::hash<std::string_view> of a text given in pieces, for a text of `length` bytes in all:
// the standard library's 64-bit byte hash (seed 0xc70f6907), worked a word at a time as the
// pieces come. Whether it matches the library's own is checked once (hash_in_pieces_matches).
class PieceHash {
 public:
  explicit PieceHash(std::size_t length) : h_(kSeed ^ (std::uint64_t{length} * kMul)) {}

  void add(const char* p, std::size_t n) {
    if (held_ != 0) {
      const std::size_t take = std::min(n, 8 - held_);
      std::memcpy(buf_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < 8) return;
      word(load(buf_));
      held_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) word(load(p));
    std::memcpy(buf_, p, n);
    held_ = n;
  }
  void add(std::string_view s) { add(s.data(), s.size()); }

  std::size_t finish() {
    if (held_ != 0) {
      std::uint64_t last = 0;
      for (std::size_t i = held_; i-- > 0;) last = (last << 8) + static_cast<unsigned char>(buf_[i]);
      h_ ^= last;
      h_ *= kMul;
    }
    return static_cast<std::size_t>(shift_mix(shift_mix(h_) * kMul));
  }

 private:
  static constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  static constexpr std::uint64_t kSeed = 0xc70f6907;
  static std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
  static std::uint64_t load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  void word(std::uint64_t w) {
    h_ ^= shift_mix(w * kMul) * kMul;
    h_ *= kMul;
  }

  std::uint64_t h_;
  char buf_[8] = {};
  std::size_t held_ = 0;
};

bool hash_in_pieces_matches() {
  const std::string_view text = "a-block-1a-block-22, and a longer tail of text \x01\xff";
  for (std::size_t cut = 0; cut <= text.size(); cut += 3) {
    for (std::size_t length = cut; length <= text.size(); length += 5) {
      PieceHash h(length);
      h.add(text.substr(0, cut));
      h.add(text.substr(cut, length - cut));
      if (h.finish() != std::hash<std::string_view>{}(text.substr(0, length))) return false;
    }
  }
  return true;
}

}  // namespace

std::size_t StringList::hash() const {
  if (empty()) return 0;
  const Data& d = *data_;
  if (const std::size_t kept = d.hash_plus_one.load(std::memory_order_relaxed); kept != 0) return kept - 1;
  // The same value as for the strings held whole (a listing's marks file keeps it).
  std::size_t h = 0, cuts_h = 0;
  static const bool in_pieces = hash_in_pieces_matches();
  if (d.prefix.empty()) {
    h = std::hash<std::string_view>{}(d.bytes);
    cuts_h = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(d.ends.data()), d.ends.size() * sizeof d.ends[0]));
  } else if (in_pieces) {
    // The strings held whole and where each ends, hashed a few kilobytes at a time as they are
    // put together: a large library's ids are tens of megabytes, and a whole copy of them first
    // cost as much as the hash.
    const std::size_t n = d.ends.size();
    PieceHash whole(d.bytes.size() + n * d.prefix.size());
    PieceHash cuts(n * sizeof(std::uint32_t));
    constexpr std::size_t kRoom = 4096;
    char room[kRoom];
    std::size_t used = 0;
    const auto put = [&](const char* p, std::size_t size) {
      if (used + size > kRoom) {
        whole.add(room, used);
        used = 0;
      }
      if (size > kRoom) return whole.add(p, size);
      std::memcpy(room + used, p, size);
      used += size;
    };
    std::uint32_t run[256];
    std::uint32_t begin = 0;
    for (std::size_t first = 0; first < n; first += std::size(run)) {
      const std::size_t count = std::min(n - first, std::size(run));
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t end = d.ends[first + k];
        put(d.prefix.data(), d.prefix.size());
        put(d.bytes.data() + begin, end - begin);
        begin = end;
        // Where string i ends in the strings held whole.
        run[k] = static_cast<std::uint32_t>(end + (first + k + 1) * d.prefix.size());
      }
      cuts.add(reinterpret_cast<const char*>(run), count * sizeof run[0]);
    }
    whole.add(room, used);
    h = whole.finish();
    cuts_h = cuts.finish();
  } else {
    thread_local std::string whole_scratch;
    thread_local std::vector<std::uint32_t> ends_scratch;
    join_whole(d, whole_scratch, ends_scratch);
    h = std::hash<std::string_view>{}(whole_scratch);
    cuts_h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(ends_scratch.data()),
                                                            ends_scratch.size() * sizeof(std::uint32_t)));
  }
  h ^= cuts_h + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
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
