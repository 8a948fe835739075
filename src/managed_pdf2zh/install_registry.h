// install_registry.h: the shared record of the engine pack installation in progress.
// So far it holds only what a cancel request needs; the installer fills in the rest.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/json/record.h"

namespace velmora::managed_pdf2zh {

// Shared state: at most one engine pack installation at a time. Built with none in progress.
class Pdf2zhInstallRegistry {
 public:
  Pdf2zhInstallRegistry() = default;

  std::mutex mutex;
  // The running installation's cancel flag; empty while none runs. GUARDED_BY(mutex)
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

struct Pdf2zhInstallCancelResult {
  bool cancelled = false;
  std::string message;
};

// Sets the running installation's cancel flag, if there is one; never waits, never fails.
Pdf2zhInstallCancelResult request_pdf2zh_install_cancel(Pdf2zhInstallRegistry& registry);

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhInstallCancelResult> {
  using T = velmora::managed_pdf2zh::Pdf2zhInstallCancelResult;
  static constexpr std::string_view name = "Pdf2zhInstallCancelResult";
  static constexpr auto fields = std::make_tuple(required("cancelled", &T::cancelled), required("message", &T::message));
};
