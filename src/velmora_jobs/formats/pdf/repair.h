// repair.h: the repair of a PDF job's stored state, run before the job list is refreshed and
// before a job is opened. Callers ignore both the report and the message.
//
// Until the PDF pages work lands, the repair looks at nothing and answers an empty report; that
// work fills this function in (document, segments, index, page states and artefacts, run
// records of other sessions) and the report with what it did.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"

namespace velmora::pdf {

struct PdfJobRepairReport {
  std::vector<std::string> actions;  // what the repair changed, in order; empty: nothing
};

// `session_id` is that of PdfTranslationCancelState: run records of other sessions are left
// over from an earlier process.
std::expected<PdfJobRepairReport, std::string> repair_velmora_pdf_job(const app::AppHandle& app,
                                                                      std::string_view job_id,
                                                                      std::string_view session_id);

}  // namespace velmora::pdf
