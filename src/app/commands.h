// commands.h: every subsystem's command handlers, registered in one place.
#pragma once

#include "commands/command.h"

namespace velmora::app {

// The event the shell's menu items are forwarded as; its payload is the item's id.
inline constexpr std::string_view kMenuEvent = "velmora-menu-event";

// Adds every subsystem's rows and declared events.
void register_all_commands(commands::CommandRegistry& registry);

}  // namespace velmora::app
