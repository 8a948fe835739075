// batch_planning.h: how the chat-provider runs cut their pending segments into batches, and the
// two limits of a managed llama.cpp server read from the environment.
//
// A batch closes earlier the longer the longest source text in it is, so one long text never
// shares a server's context with many others. Pure functions except for the environment reads,
// which happen at every call (nothing is cached); thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/records/segment.h"

namespace velmora::rwkv_providers {

// The most segments a batch whose longest text has `longest_chars` characters may hold, for a
// batch size of `batch_size` (0 counts as 1): all of it up to 800 characters, half (rounded up)
// up to 1600, a third (rounded up) up to 2500, and 1 beyond.
std::uint64_t adaptive_batch_limit(std::uint64_t batch_size, std::size_t longest_chars);

// The segments in order, cut into non-empty batches that never exceed the limit of their own
// longest text (characters are Unicode scalar values of `sourceText`). The batches point into
// `segments`, which must outlive them. An empty input gives no batches.
std::vector<std::vector<const jobs::Segment*>> plan_adaptive_batches(std::span<const jobs::Segment> segments,
                                                                     std::uint64_t batch_size);

// The variable `name` as an unsigned 64-bit value: trimmed of Unicode white space, an optional
// leading "+", ASCII digits only, within 64 bits and not 0. Anything else, an unset variable
// included, gives `fallback`, silently.
std::uint64_t env_usize_or_default(const platform::Environment& env, const char* name, std::uint64_t fallback);

struct ManagedLlamaCppLimits {
  std::uint64_t ctx_size = 16384;
  std::uint64_t parallel = 16;
};

// VELMORA_MANAGED_LLAMA_CPP_CTX_SIZE (16384) and VELMORA_MANAGED_LLAMA_CPP_PARALLEL (16).
ManagedLlamaCppLimits managed_llama_cpp_limits(const platform::Environment& env);

}  // namespace velmora::rwkv_providers
