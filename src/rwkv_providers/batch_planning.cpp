/*
 * Decides how many segments may share one chat request and reads the managed server's limits from
 * the environment. The planner asks for a new limit at each segment, using the longest text the
 * batch would then have.
 */
#include "rwkv_providers/batch_planning.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/unicode.h"

namespace velmora::rwkv_providers {

std::uint64_t adaptive_batch_limit(std::uint64_t batch_size, std::size_t longest_chars) {
  const std::uint64_t size = std::max<std::uint64_t>(batch_size, 1);
  if (longest_chars <= 800) return size;
  // Halves and thirds are rounded up without adding to size first, which could overflow near the
  // 64-bit maximum. A size of 5 gives 3 here and 2 in the next tier.
  if (longest_chars <= 1600) return size / 2 + size % 2;
  if (longest_chars <= 2500) return size / 3 + (size % 3 != 0);
  return 1;
}

// With a batch size of 4 and texts of 100, 100, 100 and 2000 characters, the last text lowers the
// limit to 2. The three short ones are closed as a batch and the long one opens the next. The
// limit is at least 1, so an empty batch is never closed.
std::vector<std::vector<const jobs::Segment*>> plan_adaptive_batches(std::span<const jobs::Segment> segments,
                                                                     std::uint64_t batch_size) {
  std::vector<std::vector<const jobs::Segment*>> batches;
  std::vector<const jobs::Segment*> current;
  std::size_t longest = 0;
  for (const jobs::Segment& segment : segments) {
    const std::size_t chars = unicode::scalar_count(segment.source_text);
    // The limit includes the new segment's own length, so a long text closes a batch of short
    // ones that it would overfill.
    if (current.size() >= adaptive_batch_limit(batch_size, std::max(longest, chars))) {
      batches.push_back(std::move(current));
      current.clear();
      longest = 0;
    }
    current.push_back(&segment);
    longest = std::max(longest, chars);
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::uint64_t env_usize_or_default(const platform::Environment& env, const char* name, std::uint64_t fallback) {
  const std::optional<std::string> raw = env.text(name);
  if (!raw) return fallback;
  std::string_view text = unicode::trim(*raw);
  if (text.empty() || text == "+" || text == "-") return fallback;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap around to a small, plausible
    // number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value == 0 ? fallback : value;
}

ManagedLlamaCppLimits managed_llama_cpp_limits(const platform::Environment& env) {
  return {env_usize_or_default(env, "VELMORA_MANAGED_LLAMA_CPP_CTX_SIZE", 16384),
          env_usize_or_default(env, "VELMORA_MANAGED_LLAMA_CPP_PARALLEL", 16)};
}

}  // namespace velmora::rwkv_providers
