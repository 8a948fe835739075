/*
 * Fills each table pointer from its own factory during construction, before use.
 */
#include "pdf_pages/pdf_pages_tables.h"

namespace velmora::pdf_pages {

PdfPagesTables::PdfPagesTables()
    : source_facts_(make_source_facts()), repair_stamps_(make_repair_stamps()), scratch_holds_(make_scratch_holds()) {}

}  // namespace velmora::pdf_pages
