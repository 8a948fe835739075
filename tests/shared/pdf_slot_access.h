// pdf_slot_access.h: the PDF run slot's fields for tests of the layers below the runs, which
// put a run in the slot without admitting one.
#pragma once

#include <optional>

#include "pdf_pages/cancel_state.h"

namespace velmora::pdf_pages {

struct PdfTranslationCancelStateTestAccess {
  static std::optional<ActivePdfRun>& active_run(PdfTranslationCancelState& s) { return s.active_run_; }
  static bool run_in_progress(const PdfTranslationCancelState& s) { return s.run_in_progress_.load(); }
};

}  // namespace velmora::pdf_pages
