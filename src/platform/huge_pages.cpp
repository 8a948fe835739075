#include "platform/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::huge_pages {

namespace {

// The advice `advice` over the whole pages inside [data, data + bytes); its outcome ignored.
void advise_pages(const void* data, std::size_t bytes, int advice) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes) & ~(page - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void advise(const void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kMinAdvisedBytes) return;
  // Only a hint: an older kernel or THP switched off answers EINVAL, which changes nothing.
  advise_pages(data, bytes, MADV_HUGEPAGE);
}

void populate(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kMinPopulatedBytes) return;
  // A kernel before 5.14 answers EINVAL: the pages then come one fault at a time, as before.
  advise_pages(data, bytes, MADV_POPULATE_WRITE);
}

void reserve(std::string& text, std::size_t bytes) {
  text.reserve(text.size() + bytes);
  populate(text.data() + text.size(), bytes);
}

}  // namespace velmora::huge_pages
