// welcome_document.h: the built-in welcome job "job-welcome", a Markdown introduction to the
// application, created once; while its folder exists it is answered as stored (with whatever
// the user translated or edited since). Synchronous; no lock of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

inline constexpr std::string_view kWelcomeFileName = "欢迎使用 Velmora.md";

// The body of create_welcome_document.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> create_welcome_document(const std::filesystem::path& jobs_dir,
                                                                     const StoreEnvironment& env);

}  // namespace velmora::jobs
