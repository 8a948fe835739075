/*
 * Turns the resolved engine paths into the status record, and decides whether an installed pack
 * still counts as the profile's own legacy pack. The first function only copies what the path
 * lookup found. The second runs a chain of checks, each able to end it with false, and reads the
 * installation record only after the cheaper ones have passed.
 */
#include "managed_pdf2zh/status.h"

#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/install_record.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;

Pdf2zhStatus build_pdf2zh_status(const Pdf2zhPaths& paths) {
  Pdf2zhStatus status;
  // The profile is dereferenced below, so a null one must leave here. The optional profile, paths
  // and install plan then stay empty.
  if (paths.state == Pdf2zhInstallState::Unsupported || paths.profile == nullptr) {
    status.state = "unsupported";
    status.message = paths.message;
    return status;
  }
  status.state = paths.ready ? "installed" : "not-installed";
  status.message = paths.ready ? "PDF 版面处理已就绪。" : paths.message;
  const Pdf2zhPackProfile& p = *paths.profile;
  status.profile = Pdf2zhStatusProfile{std::string(p.id), std::string(p.platform_os), std::string(p.platform_arch),
                                       std::string(p.pack_directory_name)};
  status.paths = Pdf2zhStatusPaths{paths.bin ? std::optional<std::string>(paths.bin->string()) : std::nullopt,
                                   paths.app_paths.pack_dir.string(), paths.app_paths.logs_dir.string()};
  // The plan keeps the lookup's own message even when ready, where the top-level message is
  // replaced by a fixed one.
  status.install_plan = Pdf2zhInstallPlan{paths.ready, paths.message};
  return status;
}

bool is_trusted_pdf2zh_pack(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile,
                            const platform::Environment& env) {
  if (!profile.legacy_pack_trusted) return false;
  if (custom_pack_url_configured(env)) return false;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present. A failed lookup gives a
  // type other than not_found and also refuses the pack.
  if (fs::symlink_status(paths.pack_dir / std::string(kCapabilitiesFileName), ec).type() != fs::file_type::not_found) {
    return false;
  }
  auto record = read_pdf2zh_install_record(paths.manifest_path);
  if (!record || record->custom_pack) return false;
  // A digest missing on either side refuses the pack; two absent values never count as a match.
  // The size below follows the same rule.
  if (!profile.sha256 || !record->sha256 || *record->sha256 != *profile.sha256) return false;
  if (!profile.size_bytes || !record->size_bytes || *record->size_bytes != *profile.size_bytes) return false;
  return validate_pdf2zh_install_record(paths, profile, env).has_value();
}

}  // namespace velmora::managed_pdf2zh
