// huge_pages.h: asking the kernel to back a large, freshly reserved buffer with transparent
// huge pages. A list of a few hundred thousand records is first touched page by page; with 4 KiB
// pages that is one fault per page, which costs more than building the records. The advice is a
// hint only: where the kernel ignores it nothing changes but the speed.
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

// Room for `bytes` more in `text`, its pages populated: for a text about to be written whole.
void reserve(std::string& text, std::size_t bytes);

// `list.reserve(count)`, then the advice over the reserved storage.
template <class T>
void reserve(std::vector<T>& list, std::size_t count) {
  list.reserve(count);
  advise(list.data(), list.capacity() * sizeof(T));
}

}  // namespace velmora::huge_pages
