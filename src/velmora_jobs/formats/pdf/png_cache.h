// png_cache.h: the shared cache of rendered page images.
// Placeholder so start-up can build and register it; filled by its subsystem (PDF pages and
// rendering).
#pragma once

namespace velmora::pdf {

// Shared state: a least-recently-used cache of rendered pages with room for 64, under one lock.
// Built empty.
class PngCache {
 public:
  PngCache() = default;
};

}  // namespace velmora::pdf
