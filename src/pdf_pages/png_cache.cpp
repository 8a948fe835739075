/*
 * Pairs a list in order of use with a map from key to list node, both changed together under one
 * lock, so finding an entry needs no scan.
 */
#include "pdf_pages/png_cache.h"

#include <functional>

namespace velmora::pdf_pages {

std::size_t PngCache::KeyHash::operator()(const PngCacheKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.path);
  auto mix = [&h](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(key.page_index);
  mix(key.width);
  mix(key.file_size);
  mix(static_cast<std::uint64_t>(key.file_mtime_ns));
  return h;
}

std::optional<std::vector<std::uint8_t>> PngCache::lookup(const PngCacheKey& key) {
  platform::MutexLock guard(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

void PngCache::insert(const PngCacheKey& key, const std::vector<std::uint8_t>& png) {
  platform::MutexLock guard(mutex_);
  // Without this return, capacity 0 would reach back() on an empty list.
  if (capacity_ == 0) return;
  if (auto found = index_.find(key); found != index_.end()) {
    found->second->second = png;
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The key is read from the last node, so the index entry must go first.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, png);
  index_.emplace(key, order_.begin());
}

std::size_t PngCache::size() {
  platform::MutexLock guard(mutex_);
  return order_.size();
}

}  // namespace velmora::pdf_pages
