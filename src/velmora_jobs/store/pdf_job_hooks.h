// pdf_job_hooks.h: what the job store asks of the PDF side without knowing it.
//
// The PDF pages library sits above the store; the composition root builds these hooks from it
// and hands them to the store's listing, loading, deletion and import. A missing hook (tests
// of the store alone) skips the PDF step: no repair, no run to stop, PDF import refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/state_store.h"
#include "velmora_jobs/records/job_bundle.h"

namespace velmora::jobs {

// A PDF file already checked to be a regular file of `size` bytes, about to become a job.
struct PdfImportRequest {
  const std::filesystem::path& jobs_dir;
  const std::filesystem::path& path;
  std::uint64_t size = 0;
  std::chrono::steady_clock::time_point started;
};

struct PdfJobHooks {
  // Brings a job's PDF run records and page state back in line after an interruption. The
  // outcome is the repair's own business: listing and loading go on either way.
  std::function<void(const commands::AppHandle&, std::string_view job_id)> repair_job;
  // Asks a running PDF translation of the job to stop before its folder goes. Never waits.
  std::function<void(std::string_view job_id)> stop_job_run;
  // Turns the PDF into a new job: the bundle as built, or the failure's message.
  std::function<std::expected<VelmoraJobBundle, std::string>(const commands::AppHandle&, const PdfImportRequest&)>
      import_pdf;
};

// The PDF run slot as the store sees it: the composition root builds these hooks over the slot
// and puts them under this key, and a row that takes them declares the slot's type.
inline constexpr commands::StateKey<const PdfJobHooks> kPdfJobHooksState{"PdfTranslationCancelState"};

}  // namespace velmora::jobs
