// install_commands.h: the handlers of the runtime installation's commands.
#pragma once

#include "commands/command.h"

namespace velmora::managed_rwkv {

// install_managed_rwkv_runtime, get_managed_rwkv_install_progress, cancel_managed_rwkv_install.
void register_managed_rwkv_install_commands(commands::CommandRegistry& registry);

}  // namespace velmora::managed_rwkv
