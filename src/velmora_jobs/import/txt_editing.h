// txt_editing.h: replacing the whole source text of a one-file TXT job. The file is parsed
// again as an import would, its blocks and segments replaced, the job recounted and written
// whole; translations and revisions start afresh. Holds the index lock, then the job's lock,
// for the whole read-change-write cycle.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// The body of update_txt_source_file: the rewritten job's bundle, or the first failure's
// message. Nothing is written before every check has passed.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> update_txt_source_in_job(const std::filesystem::path& jobs_dir,
                                                                      std::string_view job_id, std::string_view file_id,
                                                                      std::string_view contents,
                                                                      const StoreEnvironment& env);

// Puts the new text's blocks and segments in place of the file's, renumbers the whole
// document from 1 and refreshes the file counts. Changes nothing on failure.
[[nodiscard]]
std::expected<void, std::string> replace_txt_file_source(VelmoraDocument& document, std::vector<Segment>& segments,
                                                         std::string_view file_id, std::string_view contents);

}  // namespace velmora::jobs
