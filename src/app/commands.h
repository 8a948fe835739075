// commands.h: every subsystem's command handlers, registered in one place.
#pragma once

#include "commands/command.h"

namespace velmora::app {

// Adds the handlers of every subsystem that has landed. Commands without a handler are declined
// by the dispatcher like unknown names.
void register_all_commands(CommandRegistry& registry);

}  // namespace velmora::app
