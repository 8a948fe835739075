// install_extract.h: safe extraction of the engine pack archive (ZIP or tar.gz, chosen by the
// pack file name) into an empty staging folder. A preflight pass reads what the entries declare
// and applies every rule before anything is written: paths stay inside the folder, no two
// entries share a path, nothing lies below a link, links lead nowhere outside, no entry kind a
// pack never needs, and the caller's limits hold. Then the extraction pass writes the entries,
// hard links after everything else; a symbolic link always ends the extraction, since this
// system creates none. Blocking; cancellable through the installation's flag before every entry,
// every read and every deferred link. It deletes nothing, on success or failure. The names,
// links and limits are the shared extraction policy's (platform/archive_policy.h), with Windows
// path rules.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "managed_pdf2zh/pack_paths.h"
#include "platform/archive_policy.h"

namespace velmora::managed_pdf2zh {

// Regular files and hard links count as files together.
using ArchiveExtractionLimits = archives::ExtractionLimits;
using ArchiveExtractionStats = archives::ExtractionStats;

// The limits the install flow passes: tighter ones for a "linux" profile.
ArchiveExtractionLimits extraction_limits_for(const Pdf2zhPackProfile& profile);

// The first failure ends it with its text; with the flag set, with "PDF 版面处理组件安装已取消。".
std::expected<ArchiveExtractionStats, std::string> extract_pdf2zh_archive(const std::filesystem::path& archive,
                                                                          const std::filesystem::path& staging,
                                                                          std::string_view pack_filename,
                                                                          const ArchiveExtractionLimits& limits,
                                                                          const std::atomic<bool>& cancel);

}  // namespace velmora::managed_pdf2zh
