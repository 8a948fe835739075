#include "platform/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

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
  // Advised first, so that the population takes huge pages where the kernel has them.
  advise(text.data() + text.size(), bytes);
  populate(text.data() + text.size(), bytes);
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

Region::Region(std::size_t bytes) {
  if (bytes == 0) return;
  // One huge page more than asked, to start on a huge page's boundary.
  const std::size_t mapped = bytes + kHugePage;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  base_ = base;
  mapped_ = mapped;
  const auto at = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
  data_ = reinterpret_cast<char*>(at);
  size_ = bytes;
  advise_pages(data_, size_, MADV_HUGEPAGE);
}

Region::Region(Region&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      mapped_(std::exchange(o.mapped_, 0)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

Region& Region::operator=(Region&& o) noexcept {
  if (this != &o) {
    release();
    base_ = std::exchange(o.base_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Region::~Region() { release(); }

void Region::release() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = nullptr;
  data_ = nullptr;
  mapped_ = size_ = 0;
}

}  // namespace velmora::huge_pages
