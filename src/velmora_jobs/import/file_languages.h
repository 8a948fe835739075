// file_languages.h: setting the source and target language of one source file. When the pair
// really changes, the file's translations are kept as a "language-change" revision and in each
// segment's history, and the file starts over as pending. The document's languages follow its
// files. Holds the index lock, then the job's lock, for the whole cycle.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// The body of update_velmora_job_file_languages.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> set_job_file_languages(const std::filesystem::path& jobs_dir,
                                                                    std::string_view job_id, std::string_view file_id,
                                                                    std::optional<std::string_view> source_lang,
                                                                    std::string_view target_lang,
                                                                    const StoreEnvironment& env);

// Sets the document's source (target) language to the files' common effective one, when they
// all agree; otherwise leaves it.
void sync_document_languages(VelmoraDocument& document);

}  // namespace velmora::jobs
