// document_commands.h: the document commands (imports, blank and welcome documents, TXT
// editing, file deletion, per-file languages, text export) and the PDFium runtime commands
// (probe_pdf_runtime, count_velmora_pdf_pages), registered with the command registry. Each
// handler reads its checked arguments, runs the work and answers its compact JSON.
#pragma once

#include "commands/command.h"

namespace velmora::jobs {

void register_document_commands(commands::CommandRegistry& registry);

}  // namespace velmora::jobs
