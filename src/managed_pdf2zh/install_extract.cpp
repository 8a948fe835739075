/*
 * Picks the size and count limits for a pack and unpacks its archive by passing options to the
 * shared extractor.
 */
#include "managed_pdf2zh/install_extract.h"

#include "managed_pdf2zh/install_registry.h"
#include "platform/archive_extract.h"

namespace velmora::managed_pdf2zh {

// The values fill the limits struct by position, so their order must follow its field order. An
// operating system other than "linux" gets the wider set.
ArchiveExtractionLimits extraction_limits_for(const Pdf2zhPackProfile& profile) {
  if (profile.platform_os == "linux") return {1555956170, 24809, 2048, 268435456};
  return {3221225472, 50000, 2048, 536870912};
}

std::expected<ArchiveExtractionStats, std::string> extract_pdf2zh_archive(
    const std::filesystem::path& archive_path, const std::filesystem::path& staging, std::string_view pack_filename,
    const ArchiveExtractionLimits& limits, const std::atomic<bool>& cancel, const platform::Environment& env) {
  archives::ExtractOptions options{
      .limits = limits,
      .cancel = &cancel,
      .words = {.cancelled = kInstallCancelledMessage,
                .cancelled_read = "PDF component extraction cancelled",
                .symlink_refused = "当前平台不允许 PDF 组件 archive symlink: "},
      .env = &env,
  };
  // The pack file name alone decides the kind, letter case included.
  if (pack_filename.ends_with(".zip")) {
    // The test is on the exact ending: "pack.zip" is taken, "pack.ZIP" is refused.
    options.kind = archives::ArchiveKind::Zip;
  } else if (pack_filename.ends_with(".tar.gz") || pack_filename.ends_with(".tgz")) {
    options.kind = archives::ArchiveKind::TarGz;
  } else {
    // Returned before the extractor is called, so an unknown ending leaves the staging folder
    // untouched.
    return std::unexpected("不支持的 PDF 组件 archive 格式: " + std::string(pack_filename));
  }
  return archives::extract_archive(archive_path, staging, options);
}

}  // namespace velmora::managed_pdf2zh
