/*
 * Parses semantic versions strictly and orders them by precedence. The parser peels the text from
 * the right, first build metadata, then pre-release, then the three core numbers, and fails as a
 * whole if one piece is malformed. Comparison relies on what the parser guarantees, notably that
 * numeric pre-release identifiers carry no leading zeros.
 */
#include "updates/semver.h"

#include <charconv>

namespace velmora::updates {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // "0" passes but "01" does not. A number above 18446744073709551615 makes from_chars report a
  // range error, so it is refused instead of wrapping.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    // Empty parts are kept: "1..2" gives "1", "", "2", and an empty text gives one empty part. The
    // callers' validators then reject them.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Comparing as text avoids overflow for long identifiers: "9" sorts before "10" because it is
    // shorter, and equal lengths compare digit by digit.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: length orders
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // An empty list means a release, which ranks above its pre-releases: 1.0.0-rc.1 comes before
  // 1.0.0. Build metadata is not looked at.
  if (pre.empty() || o.pre.empty())
    return o.pre.size() == pre.size() ? std::strong_ordering::equal
                                      : (pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less);
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    if (auto c = compare_identifier(pre[i], o.pre[i]); c != 0) return c;
  }
  return pre.size() <=> o.pre.size();
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&] { return std::unexpected("invalid semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain a dash: in "1.2.3+a-b" the dash must
  // not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!valid_identifier(part)) return fail();
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      // Leading zeros are refused in numeric pre-release identifiers only; "007" is allowed as
      // build metadata.
      if (!valid_identifier(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) return fail();
      v.pre.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return fail();
  }
  return v;
}

}  // namespace velmora::updates
