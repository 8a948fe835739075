#include "managed_rwkv/zip_extract.h"

#include <algorithm>

#include "platform/archive_extract.h"
#include "platform/try.h"

namespace velmora::managed_rwkv {

ZipLimits runtime_pack_zip_limits() { return {2147483648, 50000, 2048, 1073741824}; }

ZipLimits model_zip_limits(std::uint64_t model_size_bytes) {
  // The weights are stored compressed already: a few times the archive is plenty.
  constexpr std::uint64_t kFloor = 1073741824;
  const std::uint64_t bound = model_size_bytes > UINT64_MAX / 4 ? UINT64_MAX : std::max(kFloor, model_size_bytes * 4);
  return {bound, 50000, 2048, bound};
}

std::expected<void, std::string> extract_zip_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination, const ZipLimits& limits,
                                                     const platform::Environment& env) {
  // Nothing here reads the cancel flag: the extraction runs to its end once started.
  const archives::ExtractOptions options{.kind = archives::ArchiveKind::Zip,
                                         .limits = limits,
                                         .words = {.cancelled = "安装已取消。", .cancelled_read = "安装已取消。"},
                                         .drop_common_top_folder = true,
                                         .env = &env};
  VELMORA_TRY(archives::extract_archive(archive, destination, options));
  return {};
}

}  // namespace velmora::managed_rwkv
