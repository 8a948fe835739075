// png_cache.h: the shared cache of rendered page images, least recently used out first, at
// most 64 entries (counted in entries, not bytes), behind one lock.
//
// The key holds the file's size and modification time beside the path as received, the page
// index and the clamped width: an artefact or export rewritten under the same path is a new
// key, so it is never answered from the old picture. Lock rule: the cache lock may be taken
// while the PDFium lock is held, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/state_store.h"
#include "platform/mutex.h"

namespace velmora::pdf_pages {

struct PngCacheKey {
  std::string path;             // UTF-8 bytes as received, compared byte for byte
  std::uint32_t page_index = 0;  // from 0
  std::uint32_t width = 0;       // after clamping
  std::uint64_t file_size = 0;
  std::int64_t file_mtime_ns = 0;

  bool operator==(const PngCacheKey&) const = default;
};

class PngCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit PngCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  PngCache(const PngCache&) = delete;
  PngCache& operator=(const PngCache&) = delete;

  // A copy of the bytes under `key`, which becomes the most recently used; none on a miss.
  std::optional<std::vector<std::uint8_t>> lookup(const PngCacheKey& key);
  // Stores a copy (replacing an entry of the same key); a full cache drops its least recently
  // used entry first.
  void insert(const PngCacheKey& key, const std::vector<std::uint8_t>& png);
  std::size_t size();

 private:
  struct KeyHash {
    std::size_t operator()(const PngCacheKey& key) const;
  };
  using Entry = std::pair<PngCacheKey, std::vector<std::uint8_t>>;

  const std::size_t capacity_;
  platform::Mutex mutex_;
  std::list<Entry> order_ GUARDED_BY(mutex_);  // front is the most recently used
  std::unordered_map<PngCacheKey, std::list<Entry>::iterator, KeyHash> index_ GUARDED_BY(mutex_);
};

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<PngCache> kPngCacheState{"PngCache"};

}  // namespace velmora::pdf_pages
