#include "velmora_jobs/formats/pdf/repair.h"

namespace velmora::pdf {

std::expected<PdfJobRepairReport, std::string> repair_velmora_pdf_job(const app::AppHandle& /*app*/,
                                                                      std::string_view /*job_id*/,
                                                                      std::string_view /*session_id*/) {
  // The PDF pages work fills this in; nothing to repair before it exists.
  return PdfJobRepairReport{};
}

}  // namespace velmora::pdf
