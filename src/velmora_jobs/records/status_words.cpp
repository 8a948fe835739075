#include "velmora_jobs/records/status_words.h"

namespace velmora::jobs {

bool is_finished_status(std::string_view status) { return status == kStatusDone || status == kStatusEdited; }

bool is_failed_status(std::string_view status) { return status == kStatusFailed; }

}  // namespace velmora::jobs
