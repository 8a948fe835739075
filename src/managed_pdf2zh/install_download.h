// install_download.h: bringing the engine pack archive onto the disk as the partial file, from
// the first source that works: a download address (one streamed GET, never resumed) or
// "file://" and a local archive, copied. Every attempt starts from an empty file and is held to
// the download cap while it writes. Progress goes to the install registry ("downloading").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managed_pdf2zh/install_registry.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

inline constexpr std::uint64_t kAbsoluteDownloadCap = 681574400;
inline constexpr std::uint64_t kDownloadCapMargin = 65536;

// The declared size plus 64 KiB, at most 650 MiB; 650 MiB without a declared size; a declared
// size above 650 MiB is refused.
std::expected<std::uint64_t, std::string> pdf2zh_download_cap(std::optional<std::uint64_t> declared);

struct Pdf2zhFetch {
  std::vector<std::string> sources;
  std::optional<std::uint64_t> declared_size;
  std::uint64_t cap = kAbsoluteDownloadCap;
  std::filesystem::path partial_path;
  std::optional<std::string> proxy_url;
  // A download that receives nothing for this long ends and the next source is tried.
  std::chrono::milliseconds stall_limit{60'000};
  std::chrono::milliseconds connect_limit{20'000};
};

// The source whose attempt succeeded, the partial file complete and closed; or the error of the
// last attempt. A set cancel flag stops at once (the record marked cancelled).
std::expected<std::string, std::string> fetch_pdf2zh_pack(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                                          const Pdf2zhFetch& fetch, const std::atomic<bool>& cancel);

// The archive a "file://" source names: the text after the prefix (repeated prefixes dropped),
// verbatim. It must be an absolute path: a relative one ("file://rel.tar.gz") would be read
// from wherever the program happens to run. "本地 PDF 版面处理组件路径必须是绝对路径: " + path.
std::expected<std::filesystem::path, std::string> local_pdf2zh_pack_path(std::string_view source);

std::expected<void, std::string> copy_local_pdf2zh_pack(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                                        std::string_view source, const Pdf2zhFetch& fetch,
                                                        const std::atomic<bool>& cancel);
std::expected<void, std::string> download_pdf2zh_pack_from_url(commands::AppHandle& app,
                                                               Pdf2zhInstallRegistry& registry, std::string_view source,
                                                               const Pdf2zhFetch& fetch,
                                                               const std::atomic<bool>& cancel);

}  // namespace velmora::managed_pdf2zh
