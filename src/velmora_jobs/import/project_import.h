// project_import.h: a folder of plain-text and Markdown files turned into one job, one source
// file per text file (PDFs and other files are passed over; dot-folders and links are not
// walked). The chosen folder is only read; any failure makes no job at all. Synchronous.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

inline constexpr std::size_t kProjectFileLimit = 200;

// The body of import_velmora_project_from_directory: the new job's bundle, or a message; a
// relative path is refused first (require_absolute_import_path).
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> import_project_from_directory(const std::filesystem::path& jobs_dir,
                                                                           const std::filesystem::path& path,
                                                                           const StoreEnvironment& env);

// Appends every importable file below `dir` (walked in path order); stops with the limit
// message at the 201st.
[[nodiscard]]
std::expected<void, std::string> collect_importable_files(const std::filesystem::path& root,
                                                          const std::filesystem::path& dir,
                                                          std::vector<std::filesystem::path>& files);

// The path of `file` below `root` as "/"-joined plain UTF-8 names, or a message.
[[nodiscard]]
std::expected<std::string, std::string> relative_import_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& file);

}  // namespace velmora::jobs
