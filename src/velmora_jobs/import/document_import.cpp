#include "velmora_jobs/import/document_import.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/pdf_objects.h"
#include "platform/unicode.h"
#include "velmora_jobs/formats/pdf/diagnostics.h"
#include "velmora_jobs/formats/pdf/pdf_job_creation.h"
#include "velmora_jobs/formats/pdf/runtime.h"
#include "velmora_jobs/formats/pdf/source_state.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/segmenter/segmenter.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_index.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

struct NewJobNames {
  std::string job_id;
  std::string time;
  std::string filename;
  std::string document_id;
};

NewJobNames names_for(const fs::path& path) {
  JobIdStamp stamp = new_job_id_stamp(path);
  NewJobNames names;
  names.job_id = stamp.id;
  names.time = stamp.millis;
  names.filename = final_name_or(path, "untitled");
  names.document_id = "document-" + stamp.id;
  return names;
}

VelmoraJobBundle one_file_bundle(const NewJobNames& names, const fs::path& path, SourceFormat format,
                                 ParsedSource parsed) {
  const std::string format_text(source_format_text(format));
  VelmoraJobBundle bundle;
  VelmoraDocument& doc = bundle.document;
  doc.id = names.document_id;
  doc.filename = names.filename;
  doc.format = format_text;
  doc.source_lang = std::string(kDefaultSourceLang);
  doc.target_lang = std::string(kDefaultTargetLang);
  doc.files.push_back(
      new_source_file(kDefaultFileId, names.filename, names.filename, format_text, collect_block_ids(parsed.blocks)));
  doc.blocks = std::move(parsed.blocks);
  doc.extraction_status = "done";

  VelmoraJobSummary& job = bundle.job;
  job.id = names.job_id;
  job.filename = names.filename;
  job.format = format_text;
  job.source_path = path_text_lossy(path);
  job.source_filename = names.filename;
  job.source_kind = std::string(kSourceKindFile);
  job.file_count = 1;
  job.source_files = doc.files;
  job.status = std::string(kJobReady);
  job.created_at = names.time;
  job.updated_at = names.time;
  job.target_lang = std::string(kDefaultTargetLang);
  bundle.segments = std::move(parsed.segments);
  return bundle;
}

std::expected<VelmoraJobBundle, std::string> import_text(const fs::path& jobs_dir, const fs::path& path,
                                                         SourceFormat format, std::uint64_t size) {
  if (size > kTextImportLimitBytes) return std::unexpected(std::string("文件超过 5 MB，当前原型暂不导入超大文件。"));
  NewJobNames names = names_for(path);
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected("无法按 UTF-8 读取文件: " + text.error());
  if (unicode::trim(*text).empty()) return std::unexpected(std::string("文件没有可导入的文本内容。"));
  auto parsed = parse_source(format, names.document_id, *text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  assign_file_id(parsed->blocks, parsed->segments, kDefaultFileId);
  if (parsed->segments.empty()) return std::unexpected(std::string("文件没有可翻译的文本段落。"));

  VelmoraJobBundle bundle = one_file_bundle(names, path, format, std::move(*parsed));
  refresh_source_file_stats(bundle.document, bundle.segments);
  recount_job_summary(bundle.job, bundle.segments);
  refresh_summary_source_files(bundle.job, bundle.document);
  if (auto written = create_text_job(jobs_dir, bundle, *text); !written) return std::unexpected(written.error());
  return bundle;
}

std::expected<VelmoraJobBundle, std::string> import_pdf(const app::AppHandle& app, const fs::path& jobs_dir,
                                                        const fs::path& path,
                                                        std::uint64_t size,
                                                        std::chrono::steady_clock::time_point started) {
  if (auto limits = check_pdf_import_limits(app, path); !limits) {
    return std::unexpected(pdf::pdf_job_error_message(limits.error()));
  }
  NewJobNames names = names_for(path);
  VelmoraJobBundle bundle = one_file_bundle(names, path, SourceFormat::Pdf, ParsedSource{});
  if (auto written = pdf::create_pdf_job(app, bundle, path); !written) return std::unexpected(written.error());

  auto job_dir = resolve_job_dir(jobs_dir, names.job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir).error());

  json::Value page_count;  // null when the record cannot be read
  if (auto record = pdf::load_pdf_source_metadata(*job_dir); record && *record) {
    page_count = json::Value((*record)->page_count);
  }
  json::Object details;
  details.emplace("fileBytes", json::Value(size));
  details.emplace("pageCount", std::move(page_count));
  details.emplace("sourceFilename", json::Value(names.filename));
  pdf::PdfTimelineEvent event = pdf::new_pdf_timeline_event(names.job_id, "import", "import.completed");
  event.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  pdf::append_pdf_timeline_event(*job_dir, pdf::with_timeline_details(std::move(event), json::Value(std::move(details))));
  return bundle;
}

}  // namespace

std::expected<void, pdf::PdfJobError> check_pdf_import_limits(const app::AppHandle& app, const fs::path& path) {
  auto st = stat_following_links(path);
  if (!st) return std::unexpected(pdf::PdfJobError::read_failed("无法读取文件信息: " + st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(pdf::PdfJobError::read_failed("路径不是文件。"));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > kPdfImportLimitBytes) {
    return std::unexpected(pdf::PdfJobError::over_processing_limit(
        fmt::format("文件大小 {:.1f} MB，当前上限是 100 MB。", static_cast<double>(size) / 1048576.0)));
  }
  auto pages = pdf::pdfium_page_count(app, path);
  if (!pages) return std::unexpected(std::move(pages).error());
  // The export assembles the translated PDF with the PDF object layer, which cannot always
  // read what PDFium repairs on loading (a broken cross-reference stream, a cut-off file):
  // such a file would translate and then fail to export, or, cut off, pass as a scan.
  if (auto parsed = pdf_objects::count_pages(path); !parsed) {
    return std::unexpected(pdf::PdfJobError::parse_failed("打开 PDF 失败: " + parsed.error()));
  }
  if (*pages == 0) return std::unexpected(pdf::PdfJobError::no_extractable_text());
  if (*pages > kPdfImportPageLimit) {
    return std::unexpected(pdf::PdfJobError::over_processing_limit(
        fmt::format("页数 {}，当前上限是 {} 页。", *pages, kPdfImportPageLimit)));
  }
  return {};
}

std::expected<VelmoraJobBundle, std::string> import_document_from_path(const app::AppHandle& app,
                                                                       const fs::path& jobs_dir,
                                                                       const fs::path& path) {
  auto format = source_format_from_path(path);
  if (!format) return std::unexpected(std::move(format).error());
  if (auto absolute = require_absolute_import_path(path); !absolute) return std::unexpected(absolute.error());
  const auto started = std::chrono::steady_clock::now();
  auto st = stat_following_links(path);
  if (!st) return std::unexpected("无法读取文件信息: " + st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(std::string("只能导入文件。"));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (*format == SourceFormat::Pdf) return import_pdf(app, jobs_dir, path, size, started);
  return import_text(jobs_dir, path, *format, size);
}

}  // namespace velmora::jobs
