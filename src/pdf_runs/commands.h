// commands.h: the PDF translation run's commands: translate, pre-parse, pause, cancel and the
// retired whole-document command.
#pragma once

#include "commands/command.h"

namespace velmora::pdf_runs {

void register_pdf_run_commands(commands::CommandRegistry& registry);

}  // namespace velmora::pdf_runs
