// install_registry.h: the shared record of the engine pack installation: the progress of the
// latest installation (kept after it ends) and the cancel flag of the install command that is
// running, under the tracker's lock rule (see commands/install_tracker.h). Also the options and
// the result of an installation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/install_tracker.h"
#include "commands/state_store.h"
#include "platform/json/record.h"

namespace velmora::managed_pdf2zh {

inline constexpr std::string_view kInstallProgressEvent = "managed-pdf2zh://install-progress";
inline constexpr std::string_view kInstallCancelledMessage = "PDF 版面处理组件安装已取消。";

enum class Pdf2zhInstallPhase : std::uint8_t {
  Idle,
  Preflight,
  Downloading,
  Verifying,
  Extracting,
  Done,
  Failed,
  Cancelled
};

std::string_view phase_text(Pdf2zhInstallPhase phase);
// "preflight" to "extracting": an installation counts as running.
bool phase_in_progress(Pdf2zhInstallPhase phase);

using Pdf2zhInstallProgress = commands::InstallProgress<Pdf2zhInstallPhase>;

struct Pdf2zhInstallOptions {
  bool repair = false;
  std::optional<std::string> proxy_url;
  std::optional<std::string> pack_url;  // an address, or "file://" + a local path
  std::optional<std::string> pack_sha256;
  std::optional<std::uint64_t> pack_size_bytes;
};

using Pdf2zhInstallResult = commands::InstallResult<Pdf2zhInstallPhase>;
using Pdf2zhInstallCancelResult = commands::InstallCancelResult<Pdf2zhInstallPhase>;
using CancelFlag = commands::InstallCancelFlag;

// Shared state: at most one engine pack installation at a time. Built with no progress record
// and no cancel flag.
class Pdf2zhInstallRegistry : public commands::InstallTracker<Pdf2zhInstallPhase> {
 public:
  Pdf2zhInstallRegistry();
};

using Pdf2zhInstallLease = Pdf2zhInstallRegistry::Lease;

Pdf2zhInstallProgress initial_pdf2zh_install_progress();
Pdf2zhInstallProgress snapshot_pdf2zh_install_progress(Pdf2zhInstallRegistry& registry);

// Sends a snapshot as "managed-pdf2zh://install-progress"; a failed send is ignored.
void emit_pdf2zh_install_progress(commands::AppHandle& app, Pdf2zhInstallRegistry& registry);

// Changes fields under the lock (starting from the not-started record when there is none, which
// is then stored), releases it, then emits.
void set_pdf2zh_install_progress(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                 const std::function<void(Pdf2zhInstallProgress&)>& change);

// The three ends; none of them emits.
void mark_pdf2zh_install_done(Pdf2zhInstallRegistry& registry, std::string_view message);
void mark_pdf2zh_install_failed(Pdf2zhInstallRegistry& registry, std::string_view error);
void mark_pdf2zh_install_cancelled(Pdf2zhInstallRegistry& registry);

// Sets the running installation's cancel flag, if there is one; never waits, never fails.
Pdf2zhInstallCancelResult request_pdf2zh_install_cancel(Pdf2zhInstallRegistry& registry);

// http::redact_url_credentials with "***@" in place of the user information (and every parameter
// value masked): addresses go into messages, events and the installed record only in this form.
std::string redact_url_credentials(std::string_view url);

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<Pdf2zhInstallRegistry> kPdf2zhInstallRegistryState{"Pdf2zhInstallRegistry"};

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::Codec<velmora::managed_pdf2zh::Pdf2zhInstallPhase> {
  static void write(Writer& w, velmora::managed_pdf2zh::Pdf2zhInstallPhase p) {
    w.string(velmora::managed_pdf2zh::phase_text(p));
  }
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallProgress> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallProgress;
  static constexpr std::string_view name = "Pdf2zhInstallProgress";
  static constexpr auto fields = commands::install_progress_fields<T>();
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallOptions> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallOptions;
  static constexpr std::string_view name = "Pdf2zhInstallOptions";
  static constexpr auto fields =
      std::make_tuple(defaulted("repair", &T::repair), optional_defaulted("proxyUrl", &T::proxy_url),
                      optional_defaulted("packUrl", &T::pack_url), optional_defaulted("packSha256", &T::pack_sha256),
                      optional_defaulted("packSizeBytes", &T::pack_size_bytes));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallResult> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallResult;
  static constexpr std::string_view name = "Pdf2zhInstallResult";
  static constexpr auto fields = commands::install_result_fields<T>();
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallCancelResult> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallCancelResult;
  static constexpr std::string_view name = "Pdf2zhInstallCancelResult";
  static constexpr auto fields = commands::install_cancel_result_fields<T>();
};
