/*
 * Classifies status and block type words by exact, case-sensitive comparison; an empty or unknown
 * word gives false.
 */
#include "velmora_jobs/records/status_words.h"

namespace velmora::jobs {

bool is_finished_status(std::string_view status) { return status == kStatusDone || status == kStatusEdited; }

bool is_failed_status(std::string_view status) { return status == kStatusFailed; }

bool is_segment_status(std::string_view status) {
  for (std::string_view word :
       {kStatusPending, kStatusTranslating, kStatusDone, kStatusEdited, kStatusFailed, kStatusSkipped}) {
    if (status == word) return true;
  }
  return false;
}

bool is_block_type(std::string_view type) {
  // These words are literals with no shared constants, so a new block type has to be added to this
  // list as well.
  for (std::string_view word : {"paragraph", "heading", "list_item", "blockquote", "code", "metadata", "table_row"}) {
    if (type == word) return true;
  }
  return false;
}

}  // namespace velmora::jobs
