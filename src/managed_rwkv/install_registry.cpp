#include "managed_rwkv/install_registry.h"

namespace velmora::managed_rwkv {

ManagedRwkvInstallCancelResult request_managed_rwkv_install_cancel(InstallRegistry& registry) {
  bool present = false;
  {
    std::lock_guard lock(registry.mutex);
    if (registry.cancel_flag) {
      registry.cancel_flag->store(true);
      present = true;
    }
  }
  if (present) return {true, "已请求取消，当前批次完成后退出。"};
  return {false, "当前没有正在进行的安装任务。"};
}

}  // namespace velmora::managed_rwkv
