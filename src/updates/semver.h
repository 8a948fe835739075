// semver.h: semantic versions (2.0.0): parsing and precedence, for the identity and the updater.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata, ignored by precedence

  // Precedence: numbers first, then a pre-release before its release; identifiers compare
  // numerically when both are numeric, numeric before alphanumeric, else by ASCII; a shorter
  // list of equal identifiers comes first.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// The error names the text: "invalid semantic version: <text>".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace velmora::updates
