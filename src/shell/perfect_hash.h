// perfect_hash.h: the exact-match tables of the embedded front end, built once at build time.
//
// Hash and displace: one 64-bit hash of the key picks a bucket (high half) and a start and step
// (low half); the bucket's displacement, found by the builder, sends every key to a slot of its
// own. A lookup is one hash, one probe and one comparison of the whole key.
// Pure code without GTK or compression, so the build-time generator compiles it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

std::uint64_t embed_hash(std::string_view key, std::uint64_t seed);

// The slot of `key`; REQUIRES: slot_count > 0 and displacements not empty.
std::size_t perfect_hash_slot(std::string_view key, std::uint64_t seed, std::span<const std::uint32_t> displacements,
                              std::size_t slot_count);

struct PerfectHashLayout {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;  // one per bucket
  std::size_t slot_count = 0;
  std::vector<std::size_t> slot_of_key;  // in the order of the keys given
};

// A layout for distinct `keys` (an empty list gets one empty slot); none only when no seed
// works, which for distinct keys does not happen in practice.
std::optional<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace velmora::shell
