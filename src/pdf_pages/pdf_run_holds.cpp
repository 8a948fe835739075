/*
 * Creates the shared hold table together with the object owning it.
 */
#include "pdf_pages/pdf_run_holds.h"

namespace velmora::pdf_pages {

PdfRunHolds::PdfRunHolds() : scratch_(make_scratch_holds()) {}

}  // namespace velmora::pdf_pages
