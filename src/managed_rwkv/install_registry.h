// install_registry.h: the shared record of the runtime installation in progress.
// So far it holds only what a cancel request needs; the installation itself fills in the rest.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/json/record.h"

namespace velmora::managed_rwkv {

// Shared state: at most one runtime installation at a time. Built with none in progress.
class InstallRegistry {
 public:
  InstallRegistry() = default;

  std::mutex mutex;
  // The running installation's cancel flag; empty while none runs. GUARDED_BY(mutex)
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

struct ManagedRwkvInstallCancelResult {
  bool cancelled = false;
  std::string message;
};

// Sets the running installation's cancel flag, if there is one; never waits, never fails.
ManagedRwkvInstallCancelResult request_managed_rwkv_install_cancel(InstallRegistry& registry);

}  // namespace velmora::managed_rwkv

template <>
struct velmora::json::RecordTraits<velmora::managed_rwkv::ManagedRwkvInstallCancelResult> {
  using T = velmora::managed_rwkv::ManagedRwkvInstallCancelResult;
  static constexpr std::string_view name = "ManagedRwkvInstallCancelResult";
  static constexpr auto fields = std::make_tuple(required("cancelled", &T::cancelled), required("message", &T::message));
};
