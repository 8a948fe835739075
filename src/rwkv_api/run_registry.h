// run_registry.h: the shared table of text translation runs.
// Placeholder so start-up can build and register it; filled by its subsystem (text runs).
#pragma once

namespace velmora::rwkv_api {

// Shared state: the text runs, under one lock. Built empty at start-up.
class RwkvTranslationRunRegistry {
 public:
  RwkvTranslationRunRegistry() = default;
};

}  // namespace velmora::rwkv_api
