// install_extract.h: the engine pack archive (ZIP or tar.gz, chosen by the pack file name) into
// an empty staging folder, through the one archive extractor of both installers
// (platform/archive_extract.h) with the pack's limits and texts. Blocking; cancellable through the
// installation's flag; it deletes nothing, on success or failure.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "managed_pdf2zh/pack_paths.h"
#include "platform/archive_policy.h"
#include "platform/environment.h"

namespace velmora::managed_pdf2zh {

// Regular files and hard links count as files together.
using ArchiveExtractionLimits = archives::ExtractionLimits;
using ArchiveExtractionStats = archives::ExtractionStats;

// The limits the install flow passes: tighter ones for a "linux" profile.
ArchiveExtractionLimits extraction_limits_for(const Pdf2zhPackProfile& profile);

// The first failure ends it with its text; with the flag set, with "PDF 版面处理组件安装已取消。".
// A success is on the disk, flushed through `env`.
std::expected<ArchiveExtractionStats, std::string> extract_pdf2zh_archive(
    const std::filesystem::path& archive, const std::filesystem::path& staging, std::string_view pack_filename,
    const ArchiveExtractionLimits& limits, const std::atomic<bool>& cancel,
    const platform::Environment& env = platform::process_environment());

}  // namespace velmora::managed_pdf2zh
