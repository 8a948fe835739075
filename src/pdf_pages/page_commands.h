// page_commands.h: the commands of the PDF pages: previews, snapshot and page status, the file
// commands, the repair and the translated PDF export.
#pragma once

#include "commands/command.h"
#include "pdf_pages/page_artifact_compression.h"

namespace velmora::pdf_pages {

// Registers the handlers and sets the engine pack's interpreter locator the recompression uses.
void register_pdf_page_commands(commands::CommandRegistry& registry, PackInterpreterLocator locator);

}  // namespace velmora::pdf_pages
