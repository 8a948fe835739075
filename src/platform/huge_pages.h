// huge_pages.h: asking the kernel to back a large, freshly reserved buffer with transparent
// huge pages. A list of a few hundred thousand records is first touched page by page; with 4 KiB
// pages that is one fault per page, which costs more than building the records (under a virtual
// machine's shadow page tables even a populated 4 KiB page costs microseconds at its first touch;
// a 2 MiB one is set up at once). The advice is a hint only: where the kernel ignores it nothing
// changes but the speed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::huge_pages {

// Below this a buffer gains nothing worth a system call.
inline constexpr std::size_t kMinAdvisedBytes = std::size_t{8} << 20;

// Hints that the whole pages inside [data, data + bytes) be backed by huge pages. Does nothing
// for fewer than kMinAdvisedBytes. Never fails.
void advise(const void* data, std::size_t bytes);

// Below this a buffer gains nothing worth a system call to populate.
inline constexpr std::size_t kMinPopulatedBytes = std::size_t{64} << 10;

// Has the kernel back the whole pages inside [data, data + bytes) now, in one call: under a
// virtual machine's memory a fault per page as they are first written costs several times
// more. Does nothing for fewer than kMinPopulatedBytes. Never fails.
void populate(void* data, std::size_t bytes);

// Room for `bytes` more in `text`, advised and populated: for a text about to be written whole.
void reserve(std::string& text, std::size_t bytes);

// Anonymous memory of its own for one large buffer, aligned to a huge page and advised, so that
// all of it can be huge pages (a malloc'd block shares its first and last ones). Move-only.
class Region {
 public:
  Region() = default;
  // `bytes` of zeroed memory, or an empty region when the system refuses the mapping.
  explicit Region(std::size_t bytes);
  Region(Region&& o) noexcept;
  Region& operator=(Region&& o) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void release();
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// `list.reserve(count)`, then the advice over the reserved storage.
template <class T>
void reserve(std::vector<T>& list, std::size_t count) {
  list.reserve(count);
  advise(list.data(), list.capacity() * sizeof(T));
}

}  // namespace velmora::huge_pages
