/*
 * Builds and reads a table in which each key has a slot of its own. build_perfect_hash() groups
 * the keys into buckets by hash and searches, bucket by bucket, for a displacement that sends the
 * keys to free slots; perfect_hash_slot() repeats the same arithmetic with the stored seed and
 * displacements. Both share the hash, bucket and slot functions, so a change to one of these
 * invalidates tables built earlier.
 */
#include "shell/perfect_hash.h"

#include <algorithm>
#include <numeric>

namespace velmora::shell {

std::uint64_t embed_hash(std::string_view key, std::uint64_t seed) {
  // FNV-1a over the bytes, then a final mix so both halves are well spread.
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

namespace {

// The low half gives the start, the high half the step, made odd so it is never 0. With start 10,
// step 3, d 2 and 6 slots: (10 + 2 * 3) % 6 = 4.
std::size_t slot_from_hash(std::uint64_t h, std::uint32_t d, std::size_t slot_count) {
  std::uint64_t start = h & 0xffffffffull;
  std::uint64_t step = ((h >> 32) | 1ull);
  return static_cast<std::size_t>((start + static_cast<std::uint64_t>(d) * step) % slot_count);
}

std::size_t bucket_from_hash(std::uint64_t h, std::size_t buckets) {
  return static_cast<std::size_t>((h >> 32) % buckets);
}

}  // namespace

// A key outside the built set also gets a slot, so the caller must compare the key stored there.
std::size_t perfect_hash_slot(std::string_view key, std::uint64_t seed, std::span<const std::uint32_t> displacements,
                              std::size_t slot_count) {
  std::uint64_t h = embed_hash(key, seed);
  return slot_from_hash(h, displacements[bucket_from_hash(h, displacements.size())], slot_count);
}

std::optional<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  // The spare slots ease the search: 8 keys give 11 slots and 5 buckets.
  const std::size_t slots = std::max<std::size_t>(1, n + n / 4 + 1);
  const std::size_t buckets = std::max<std::size_t>(1, n / 2 + 1);
  for (std::uint64_t seed = 1; seed < 64; ++seed) {
    std::vector<std::uint64_t> hashes(n);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = embed_hash(keys[i], seed);
      members[bucket_from_hash(hashes[i], buckets)].push_back(i);
    }
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    // Largest buckets first, while most slots are free; the stable sort keeps the layout the same
    // for the same keys.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    PerfectHashLayout layout{seed, std::vector<std::uint32_t>(buckets, 0), slots, std::vector<std::size_t>(n, 0)};
    std::vector<bool> taken(slots, false);
    bool ok = true;
    for (std::size_t b : order) {
      if (members[b].empty()) break;
      bool placed = false;
      for (std::uint32_t d = 0; d < 100000 && !placed; ++d) {
        std::vector<std::size_t> chosen;
        bool fits = true;
        for (std::size_t i : members[b]) {
          std::size_t s = slot_from_hash(hashes[i], d, slots);
          // `chosen` catches two keys of this bucket on one slot. Equal keys collide at every d
          // and seed, so duplicates end in nullopt.
          if (taken[s] || std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
            fits = false;
            break;
          }
          chosen.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < chosen.size(); ++k) {
          taken[chosen[k]] = true;
          layout.slot_of_key[members[b][k]] = chosen[k];
        }
        layout.displacements[b] = d;
        placed = true;
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return layout;
  }
  return std::nullopt;
}

}  // namespace velmora::shell
