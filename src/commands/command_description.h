// command_description.h: the command surface as data, for velmora-invoke --describe and the
// front end's generated bridge (tools/bridge-gen).
//
// One JSON object, pretty with two spaces, sorted so that the order rows were registered in does
// not change the text:
//   "commands": by name, each {name, mode ("sync"|"task"), takesApp, states [{type, name}],
//               args [{key, kind, record?}] in reading order, result};
//   "records":  by name, every record a command's arguments, result or an event's payload reaches,
//               each {name, fields [{key, presence, type}]} in table order;
//   "events":   by name, each {name, alias, payload};
//   "errorCodes": every failure code's wire text, in the order command_error.h lists them.
// Types are the texts of record_description.h ("list of Segment", "string or null", ...).
#pragma once

#include <string>

#include "commands/command.h"

namespace velmora::commands {

std::string describe_command_surface(const CommandRegistry& registry);

}  // namespace velmora::commands
