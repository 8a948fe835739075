/*
 * Turns a chosen PDF into a stored job. The file is checked first, then a bundle is built around
 * it, create_pdf_job writes the folder, and the job is located again so that a timeline event can
 * be appended to it. A failure in the check, the creation or the second lookup is returned as
 * text, while an unreadable source record only leaves a gap in the event. The hooks at the end
 * hand this import, the repair and the stopping of a run to the job store.
 */
#include "pdf_pages/pdf_import.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/pdf_objects.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/diagnostics.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/pdf_job_creation.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/source_state.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {
namespace {

// The details of "import.completed".
struct PdfImportDetails {
  std::uint64_t file_bytes = 0;
  std::optional<std::uint32_t> page_count;  // null when the source record cannot be read
  std::string source_filename;
};

}  // namespace
}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfImportDetails> {
  using T = velmora::pdf_pages::PdfImportDetails;
  static constexpr std::string_view name = "PdfImportDetails";
  static constexpr auto fields =
      std::make_tuple(required("fileBytes", &T::file_bytes), optional("pageCount", &T::page_count),
                      required("sourceFilename", &T::source_filename));
};

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

// The steps run from cheap to dear, and the first failure answers: file type and size come from
// one stat, and only a file within the size limit is opened by PDFium and then by the object
// layer.
std::expected<void, PdfJobError> check_pdf_import_limits(const commands::AppHandle& app, const fs::path& path) {
  // Links are followed, so a link to a regular file passes and the size measured is its target's.
  auto st = jobs::stat_following_links(path);
  if (!st) return std::unexpected(PdfJobError::read_failed("无法读取文件信息: " + st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(PdfJobError::read_failed("路径不是文件。"));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  // The limit itself is allowed: 104,857,600 bytes pass. The message divides by 1,048,576 to
  // match, so a file of 157,286,400 bytes is reported as 150.0 MB.
  if (size > kPdfImportLimitBytes) {
    return std::unexpected(PdfJobError::over_processing_limit(
        fmt::format("文件大小 {:.1f} MB，当前上限是 100 MB。", static_cast<double>(size) / 1048576.0)));
  }
  auto pages = pdfium_page_count(app, path);
  if (!pages) return std::unexpected(std::move(pages).error());
  // The export assembles the translated PDF with the PDF object layer, which cannot always
  // read what PDFium repairs on loading (a broken cross-reference stream, a cut-off file):
  // such a file would translate and then fail to export, or, cut off, pass as a scan.
  if (auto parsed = pdf_objects::count_pages(path); !parsed) {
    return std::unexpected(PdfJobError::parse_failed("打开 PDF 失败: " + parsed.error()));
  }
  // A document without pages gets the same answer as a scan. With the test below, 1 to 500 pages
  // pass and 501 is refused.
  if (*pages == 0) return std::unexpected(PdfJobError::no_extractable_text());
  if (*pages > kPdfImportPageLimit) {
    return std::unexpected(
        PdfJobError::over_processing_limit(fmt::format("页数 {}，当前上限是 {} 页。", *pages, kPdfImportPageLimit)));
  }
  return {};
}

std::expected<jobs::VelmoraJobBundle, std::string> import_pdf_job(const commands::AppHandle& app,
                                                                  const jobs::PdfImportRequest& request) {
  const fs::path& path = request.path;
  if (auto limits = check_pdf_import_limits(app, path); !limits) {
    return std::unexpected(pdf_job_error_message(limits.error()));
  }
  const jobs::StoreEnvironment store = jobs::app_store(app);
  jobs::NewJobNames names = jobs::names_for(path, store);
  // The ParsedSource is empty because nothing on this path extracts text from the PDF.
  jobs::VelmoraJobBundle bundle = jobs::one_file_bundle(names, path, jobs::SourceFormat::Pdf, jobs::ParsedSource{});
  if (auto written = create_pdf_job(app, bundle, path); !written) return std::unexpected(written.error());

  // create_pdf_job resolves the jobs folder from the app, while this lookup uses the request's, so
  // both must name the same folder for the new job to be found.
  auto job = locate_pdf_job(request.jobs_dir, names.job_id, bundle.job.target_lang, store);
  if (!job) return std::unexpected(std::move(job).error());
  const fs::path& job_dir = job->job_dir;

  PdfImportDetails details{.file_bytes = request.size, .page_count = std::nullopt, .source_filename = names.filename};
  // Both layers are tested, the load's result and the record inside it. If either is missing the
  // count stays null and the import still succeeds.
  if (auto record = load_pdf_source_metadata(job_dir); record && *record) details.page_count = (*record)->page_count;
  PdfTimelineEvent event = new_pdf_timeline_event(names.job_id, "import", "import.completed", app.environment());
  // Measured from the moment the caller put in the request, so work done before this function
  // counts too. The steady clock keeps a change of the wall clock out of the figure.
  event.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request.started)
          .count());
  append_pdf_timeline_event(job_dir, with_timeline_details(std::move(event), json::to_value(details)));
  return bundle;
}

jobs::PdfJobHooks make_pdf_job_hooks(std::shared_ptr<PdfTranslationCancelState> slot) {
  jobs::PdfJobHooks hooks;
  // The slot is captured by value, so the hooks share ownership and may outlive the caller's
  // pointer. With a null slot the repair gets an empty session id and the stop below does nothing.
  hooks.repair_job = [slot](const commands::AppHandle& app, std::string_view job_id) {
    // The listing shows the job whatever the repair found; opening the job repairs it again and
    // answers with the repair's warnings.
    (void)repair_velmora_pdf_job(app, job_id, slot ? std::string_view(slot->session_id()) : std::string_view());
  };
  hooks.stop_job_run = [slot](std::string_view job_id) {
    if (slot) slot->cancel_job_run(job_id);
  };
  hooks.import_pdf = import_pdf_job;
  return hooks;
}

}  // namespace velmora::pdf_pages
