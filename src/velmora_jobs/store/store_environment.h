// store_environment.h: what the job store takes from the machine, and tests stand in for.
//
// Passed to the store functions that need it; a default-built one is the real machine, which
// is what the command handlers use. Read only, from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

namespace velmora::jobs {

// Removes a folder with everything in it; the error, or none.
using FolderRemover = std::function<std::error_code(const std::filesystem::path&)>;

struct StoreEnvironment {
  // Empty: std::filesystem::remove_all.
  FolderRemover remove_folder{};
  // An index of at least this many bytes on disk may be written behind the listing's answer.
  std::uint64_t index_write_behind_bytes = std::uint64_t{8} << 20;
};

}  // namespace velmora::jobs
