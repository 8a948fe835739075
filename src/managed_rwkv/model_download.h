// model_download.h: the model file from one source into its .part file, resumed where the
// source allows it, hashed as the bytes arrive, with progress and speed at most every 100 ms.
//
// A source that sends no byte for the stall limit, more bytes than expected, or a short body
// fails with `next_source`; the cancel flag is looked at on a timer while waiting, and a chunk
// that arrives after it was set is not written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_environment.h"
#include "platform/sha256.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_rwkv {

struct ModelDownloadContext {
  std::filesystem::path part_path;
  // Fed exactly the bytes of the .part file, in order; `byte_counter` is their number.
  sha256::Hasher hasher;
  std::uint64_t byte_counter = 0;
  std::uint64_t expected_size = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<std::string> proxy;
  DownloadTimeouts timeouts{};
  commands::AppHandle* app = nullptr;
  InstallRegistry* registry = nullptr;
};

struct MirrorOutcome {
  enum class Kind { Succeeded, NextSource, Fatal, Cancelled };
  Kind kind = Kind::Succeeded;
  std::string error;
};

MirrorOutcome download_model_from_mirror(ModelDownloadContext& context, const std::string& url);

// "下载中 {percent}% ({speed} MB/s)" as a tick shows it.
std::string download_tick_message(std::uint64_t bytes, std::uint64_t expected, std::uint64_t speed);

}  // namespace velmora::managed_rwkv
