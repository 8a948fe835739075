// install_registry.h: the shared record of the engine pack installation: the progress of the
// latest installation (kept after it ends) and the cancel flag of the install command that is
// running, behind one lock that is only ever held for a moment (never across I/O, an event or
// another lock). Also the options and the result of an installation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/record.h"

namespace velmora::app {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

inline constexpr std::string_view kInstallProgressEvent = "managed-pdf2zh://install-progress";
inline constexpr std::string_view kInstallCancelledMessage = "PDF 版面处理组件安装已取消。";

enum class Pdf2zhInstallPhase : std::uint8_t { Idle, Preflight, Downloading, Verifying, Extracting, Done, Failed, Cancelled };

std::string_view phase_text(Pdf2zhInstallPhase phase);
// Preflight to extracting: an installation counts as running.
bool is_active_phase(Pdf2zhInstallPhase phase);

struct Pdf2zhInstallProgress {
  Pdf2zhInstallPhase phase = Pdf2zhInstallPhase::Idle;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;  // credentials already redacted
  std::uint64_t speed_bytes_per_sec = 0;
  std::optional<std::string> started_at;  // unix ms text
  std::string message;
  std::optional<std::string> last_error;

  bool operator==(const Pdf2zhInstallProgress&) const = default;
};

struct Pdf2zhInstallOptions {
  bool repair = false;
  std::optional<std::string> proxy_url;
  std::optional<std::string> pack_url;  // an address, or "file://" + a local path
  std::optional<std::string> pack_sha256;
  std::optional<std::uint64_t> pack_size_bytes;
};

struct Pdf2zhInstallResult {
  bool ready = false;
  bool installed = false;
  Pdf2zhInstallPhase phase = Pdf2zhInstallPhase::Done;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;
  std::string message;
  std::string manifest_path;
};

struct Pdf2zhInstallCancelResult {
  bool cancelled = false;
  std::string message;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Shared state: at most one engine pack installation at a time. Built with no progress record
// and no cancel flag.
class Pdf2zhInstallRegistry {
 public:
  Pdf2zhInstallRegistry() = default;

  std::mutex mutex;
  std::optional<Pdf2zhInstallProgress> progress;  // GUARDED_BY(mutex)
  CancelFlag cancel_flag;                         // GUARDED_BY(mutex); only while a command runs
};

Pdf2zhInstallProgress initial_pdf2zh_install_progress();
Pdf2zhInstallProgress snapshot_pdf2zh_install_progress(Pdf2zhInstallRegistry& registry);

// Changes the record under the lock, starting from the not-started one when there is none.
template <class Change>
void update_pdf2zh_install_progress(Pdf2zhInstallRegistry& registry, Change&& change) {
  std::lock_guard lock(registry.mutex);
  if (!registry.progress) registry.progress = initial_pdf2zh_install_progress();
  std::forward<Change>(change)(*registry.progress);
}

// Sends a snapshot as "managed-pdf2zh://install-progress"; a failed send is ignored.
void emit_pdf2zh_install_progress(app::AppHandle& app, Pdf2zhInstallRegistry& registry);

// The three ends; none of them emits.
void mark_pdf2zh_install_done(Pdf2zhInstallRegistry& registry, std::string_view message);
void mark_pdf2zh_install_failed(Pdf2zhInstallRegistry& registry, std::string_view error);
void mark_pdf2zh_install_cancelled(Pdf2zhInstallRegistry& registry);

// Sets the running installation's cancel flag, if there is one; never waits, never fails.
Pdf2zhInstallCancelResult request_pdf2zh_install_cancel(Pdf2zhInstallRegistry& registry);

// `scheme://user:pass@host...` with the user information replaced by "***": addresses and proxies
// go into messages, events and the installed record only in this form.
std::string redact_url_credentials(std::string_view url);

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
  static constexpr auto fields = std::make_tuple(
      required("phase", &T::phase), required("bytesDone", &T::bytes_done), required("bytesTotal", &T::bytes_total),
      optional("sourceUrl", &T::source_url), required("speedBytesPerSec", &T::speed_bytes_per_sec),
      optional("startedAt", &T::started_at), required("message", &T::message), optional("lastError", &T::last_error));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallOptions> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallOptions;
  static constexpr std::string_view name = "Pdf2zhInstallOptions";
  static constexpr auto fields = std::make_tuple(
      defaulted("repair", &T::repair), optional_defaulted("proxyUrl", &T::proxy_url),
      optional_defaulted("packUrl", &T::pack_url), optional_defaulted("packSha256", &T::pack_sha256),
      optional_defaulted("packSizeBytes", &T::pack_size_bytes));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallResult> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallResult;
  static constexpr std::string_view name = "Pdf2zhInstallResult";
  static constexpr auto fields = std::make_tuple(
      required("ready", &T::ready), required("installed", &T::installed), required("phase", &T::phase),
      required("bytesDone", &T::bytes_done), required("bytesTotal", &T::bytes_total),
      optional("sourceUrl", &T::source_url), required("message", &T::message),
      required("manifestPath", &T::manifest_path));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallCancelResult> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallCancelResult;
  static constexpr std::string_view name = "Pdf2zhInstallCancelResult";
  static constexpr auto fields = std::make_tuple(required("cancelled", &T::cancelled), required("message", &T::message));
};
