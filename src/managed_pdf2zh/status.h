// status.h: what get_pdf2zh_status reports about the installed engine pack, and the trust test
// that lets a running engine report its capabilities in the legacy form. Both look at the files
// afresh on every call; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "managed_pdf2zh/pack_paths.h"
#include "platform/json/record.h"

namespace velmora::managed_pdf2zh {

struct Pdf2zhStatusProfile {
  std::string id;
  std::string platform_os;
  std::string platform_arch;
  std::string pack_directory_name;
};

struct Pdf2zhStatusPaths {
  std::optional<std::string> bin;
  std::string pack_dir;
  std::string logs_dir;
};

struct Pdf2zhInstallPlan {
  bool ready = false;
  std::string message;
};

struct Pdf2zhStatus {
  std::string state;  // not-installed, unsupported, installed
  std::string message;
  std::optional<Pdf2zhStatusProfile> profile;
  std::optional<Pdf2zhStatusPaths> paths;
  std::optional<Pdf2zhInstallPlan> install_plan;
};

Pdf2zhStatus build_pdf2zh_status(const Pdf2zhPaths& paths);

// True only for the profile's own untouched legacy pack: a legacy-trusted profile, no custom
// address configured, no engine-capabilities.json in the pack, and a valid record of a
// non-custom installation whose digest and size are the profile's.
bool is_trusted_pdf2zh_pack(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile,
                            const platform::Environment& env);

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhStatusProfile> {
  using T = velmora::managed_pdf2zh::Pdf2zhStatusProfile;
  static constexpr std::string_view name = "Pdf2zhStatusProfile";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("platformOs", &T::platform_os),
                                                 required("platformArch", &T::platform_arch),
                                                 required("packDirectoryName", &T::pack_directory_name));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhStatusPaths> {
  using T = velmora::managed_pdf2zh::Pdf2zhStatusPaths;
  static constexpr std::string_view name = "Pdf2zhStatusPaths";
  static constexpr auto fields =
      std::make_tuple(optional("bin", &T::bin), required("packDir", &T::pack_dir), required("logsDir", &T::logs_dir));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallPlan> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallPlan;
  static constexpr std::string_view name = "Pdf2zhInstallPlan";
  static constexpr auto fields = std::make_tuple(required("ready", &T::ready), required("message", &T::message));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhStatus> {
  using T = velmora::managed_pdf2zh::Pdf2zhStatus;
  static constexpr std::string_view name = "Pdf2zhStatus";
  static constexpr auto fields =
      std::make_tuple(required("state", &T::state), required("message", &T::message), optional("profile", &T::profile),
                      optional("paths", &T::paths), optional("installPlan", &T::install_plan));
};
