// worker_commands.h: the engine worker's commands.
#pragma once

#include "commands/command.h"

namespace velmora::managed_pdf2zh {

// prewarm_pdf2zh_worker, get_pdf2zh_worker_status and get_pdf2zh_prepare_cache_status.
void register_pdf2zh_worker_commands(commands::CommandRegistry& registry);

}  // namespace velmora::managed_pdf2zh
