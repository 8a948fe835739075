#include "managed_pdf2zh/install_registry.h"

namespace velmora::managed_pdf2zh {

Pdf2zhInstallCancelResult request_pdf2zh_install_cancel(Pdf2zhInstallRegistry& registry) {
  bool present = false;
  {
    std::lock_guard lock(registry.mutex);
    if (registry.cancel_flag) {
      registry.cancel_flag->store(true);
      present = true;
    }
  }
  if (present) return {true, "已请求取消 PDF 版面处理组件安装。"};
  return {false, "当前没有正在进行的 PDF 版面处理组件安装任务。"};
}

}  // namespace velmora::managed_pdf2zh
