// blank_document.h: a new, empty plain-text job under a name the user typed. Its text comes
// later through TXT source editing. Synchronous; no lock of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// Each of " * / : < > ? \ | and every control character (U+0000..U+001F, U+007F..U+009F)
// becomes one space; everything else stays.
std::string replace_unsafe_name_chars(std::string_view name);

// The file name of a blank document: trimmed, every trailing ".txt" removed, unsafe characters
// spaced out, white-space runs collapsed, cut to 80 scalar values, "未命名文档" when empty;
// then ".txt". Never fails.
std::string clean_blank_document_name(std::string_view filename);

// The body of create_blank_txt_document: the new job's bundle, or the job store's message.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> create_blank_txt_document(const std::filesystem::path& jobs_dir,
                                                                       std::string_view filename,
                                                                       const StoreEnvironment& env);

}  // namespace velmora::jobs
