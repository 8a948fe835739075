/*
 * Builds both tables through their factories as the cache is constructed.
 */
#include "pdf_pages/pdf_pages_cache.h"

namespace velmora::pdf_pages {

PdfPagesCache::PdfPagesCache() : source_facts_(make_source_facts()), repair_stamps_(make_repair_stamps()) {}

}  // namespace velmora::pdf_pages
