// pickers.h: the three picker commands: a file to import, a project folder, an export target.
// Each opens one native dialog, waits for it to close and answers the chosen path as text, or
// null when nothing was chosen. They read no file and check nothing about the path.
#pragma once

#include <string>
#include <string_view>

#include "commands/command.h"
#include "commands/dialog_service.h"

namespace velmora::app {

// The export filter's extension for `format`, compared exactly: "pdf" -> "pdf",
// "markdown" -> "md", anything else -> "txt".
std::string export_filter_extension(std::string_view format);

// Shows `request` and waits for its one answer; a dismissed dialog, a missing service or a
// dropped callback all give none. Several calls may wait at once.
std::optional<std::string> pick_one(commands::DialogRequest request);

commands::CommandResult pick_velmora_import_path();
commands::CommandResult pick_velmora_import_directory();
commands::CommandResult pick_velmora_export_path(const std::string& default_filename, const std::string& format);

void register_picker_commands(commands::CommandRegistry& registry);

}  // namespace velmora::app
