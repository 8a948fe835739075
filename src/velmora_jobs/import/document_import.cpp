#include "velmora_jobs/import/document_import.h"

#include <chrono>

#include "platform/unicode.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/segmenter/segmenter.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

std::expected<VelmoraJobBundle, std::string> import_text(const fs::path& jobs_dir, const fs::path& path,
                                                         SourceFormat format, std::uint64_t size,
                                                         const StoreEnvironment& env) {
  if (size > kTextImportLimitBytes) return std::unexpected(std::string("文件超过 5 MB，当前原型暂不导入超大文件。"));
  NewJobNames names = names_for(path, env);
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
  if (auto written = create_text_job(jobs_dir, bundle, *text, env); !written) return std::unexpected(written.error());
  return bundle;
}

}  // namespace

std::expected<VelmoraJobBundle, std::string> import_document_from_path(const commands::AppHandle& app,
                                                                       const fs::path& jobs_dir, const fs::path& path,
                                                                       const PdfJobHooks* pdf_hooks,
                                                                       const StoreEnvironment& env) {
  // No path at all is no file type either: it is refused as the relative path it is.
  if (path.empty()) return std::unexpected(require_absolute_import_path(path).error());
  auto format = source_format_from_path(path);
  if (!format) return std::unexpected(std::move(format).error());
  if (auto absolute = require_absolute_import_path(path); !absolute) return std::unexpected(absolute.error());
  const auto started = std::chrono::steady_clock::now();
  auto st = stat_following_links(path);
  if (!st) return std::unexpected("无法读取文件信息: " + st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(std::string("只能导入文件。"));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (*format == SourceFormat::Pdf) {
    if (pdf_hooks == nullptr || !pdf_hooks->import_pdf) return std::unexpected(std::string("PDF 导入不可用。"));
    return pdf_hooks->import_pdf(app, PdfImportRequest{jobs_dir, path, size, started});
  }
  return import_text(jobs_dir, path, *format, size, env);
}

}  // namespace velmora::jobs
