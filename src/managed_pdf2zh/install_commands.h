// install_commands.h: the engine pack's commands: get_pdf2zh_status, install_pdf2zh_pack,
// get_pdf2zh_install_progress and cancel_pdf2zh_install.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "commands/command.h"
#include "managed_pdf2zh/install_registry.h"

namespace velmora::managed_pdf2zh {

// One installation at a time: refused with "已有 PDF 版面处理组件安装任务在进行中。" while another
// is in an active phase. Settles the record when the flow fails or is cancelled, and after a
// ready result starts the worker prewarm in the background.
std::expected<Pdf2zhInstallResult, std::string> install_pdf2zh_pack(commands::AppHandle& app,
                                                                    Pdf2zhInstallRegistry& registry,
                                                                    std::optional<Pdf2zhInstallOptions> options);

void register_pdf2zh_install_commands(commands::CommandRegistry& registry);

}  // namespace velmora::managed_pdf2zh
