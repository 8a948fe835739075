/*
 * Checks a chosen file and turns it into a new job, with two entry points that share one path:
 * import_document_from_path returns the bundle, import_document_answer returns its JSON. Both go
 * through import_any, which checks the path, format and file type, then sends a PDF to the hooks
 * and other formats to import_text. The optional answer string travels down this path, and a null
 * pointer means that no JSON is wanted. In the text branch the bundle is complete before
 * create_text_job first writes.
 */
#include "velmora_jobs/import/document_import.h"

#include <chrono>

#include "platform/huge_pages.h"
#include "platform/parallel.h"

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

// Room for the compact answer of a bundle: about what it writes, so the text is not regrown
// (and, being megabytes, is set up in huge pages at once rather than faulted in page by page).
std::size_t answer_room(const VelmoraJobBundle& bundle) {
  // An estimate, not a limit: fixed allowances stand for field names and small values, and an
  // eighth is added as slack. One block and one segment with 20-byte ids and 100-byte texts give
  // 4096 + 352 + 396 = 4844, plus 605, so 5449 bytes.
  std::size_t bytes = 4096;
  for (const VelmoraBlock& b : bundle.document.blocks) bytes += 3 * b.id.size() + b.source_text.size() + 192;
  for (const Segment& s : bundle.segments) { bytes += s.id.size() + s.block_id.size() + s.source_text.size() + 256; }
  return bytes + bytes / 8;
}

// `answer`, when given, receives the bundle's compact JSON, written beside the job's files.
std::expected<VelmoraJobBundle, std::string> import_text(const fs::path& jobs_dir, const fs::path& path,
                                                         SourceFormat format, std::uint64_t size,
                                                         const StoreEnvironment& env, std::string* answer) {
  // The size comes from the earlier stat call, so an oversized file is refused before its content
  // is loaded.
  if (size > kTextImportLimitBytes) return std::unexpected(std::string("文件超过 5 MB，当前原型暂不导入超大文件。"));
  NewJobNames names = names_for(path, env);
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected("无法按 UTF-8 读取文件: " + text.error());
  if (unicode::trim(*text).empty()) return std::unexpected(std::string("文件没有可导入的文本内容。"));
  auto parsed = parse_source(format, names.document_id, *text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  assign_file_id(parsed->blocks, parsed->segments, kDefaultFileId);
  // Separate from the blank check above: text that is not blank may still parse to no segments,
  // and such a job would have nothing to translate.
  if (parsed->segments.empty()) return std::unexpected(std::string("文件没有可翻译的文本段落。"));

  // The parsed blocks and segments are moved into the bundle, but the text itself is kept because
  // create_text_job still needs it.
  VelmoraJobBundle bundle = one_file_bundle(names, path, format, std::move(*parsed));
  refresh_source_file_stats(bundle.document, bundle.segments);
  recount_job_summary(bundle.job, bundle.segments);
  refresh_summary_source_files(bundle.job, bundle.document);
  std::expected<void, std::string> written;
  if (answer == nullptr) {
    written = create_text_job(jobs_dir, bundle, *text, env);
  } else {
    // The writes wait on the disk for most of their time; the answer needs only the processor.
    platform::run_in_parallel(2, {.max_threads = 2}, [&](std::size_t begin, std::size_t end) {
      // Index 0 writes the job and index 1 builds the JSON. The loop also covers one call that
      // receives both indices. The tasks share the bundle but put their results in separate
      // variables, so neither may change the bundle while the other runs.
      for (std::size_t i = begin; i < end; ++i) {
        if (i == 0) {
          written = create_text_job(jobs_dir, bundle, *text, env);
        } else {
          huge_pages::reserve(*answer, answer_room(bundle));
          serialize_job_bundle(*answer, bundle);
        }
      }
    });
  }
  // The answer may already be filled when the write failed; import_document_answer discards it
  // because it looks at this result first.
  if (!written) return std::unexpected(written.error());
  return bundle;
}

std::expected<VelmoraJobBundle, std::string> import_any(const commands::AppHandle& app, const fs::path& jobs_dir,
                                                        const fs::path& path, const PdfJobHooks* pdf_hooks,
                                                        const StoreEnvironment& env, std::string* answer) {
  // No path at all is no file type either: it is refused as the relative path it is.
  if (path.empty()) return std::unexpected(require_absolute_import_path(path).error());
  // The format is judged before the path is checked for being absolute, so a relative "a.docx"
  // gets the unsupported-format message.
  auto format = source_format_from_path(path);
  if (!format) return std::unexpected(std::move(format).error());
  if (auto absolute = require_absolute_import_path(path); !absolute) return std::unexpected(absolute.error());
  const auto started = std::chrono::steady_clock::now();
  auto st = stat_following_links(path);
  if (!st) return std::unexpected("无法读取文件信息: " + st.error());
  // Links were followed by the stat call, so a link to a regular file is accepted, while a folder
  // or a device is refused.
  if (!S_ISREG(st->st_mode)) return std::unexpected(std::string("只能导入文件。"));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (*format == SourceFormat::Pdf) {
    // Missing hooks disable PDF import only; text and Markdown files do not need them.
    if (pdf_hooks == nullptr || !pdf_hooks->import_pdf) return std::unexpected(std::string("PDF 导入不可用。"));
    // The text size limit is not applied to a PDF; its size and the start time go to the hook in
    // the request.
    auto bundle = pdf_hooks->import_pdf(app, PdfImportRequest{jobs_dir, path, size, started});
    // The hook does its own writing, so the JSON is made afterwards, and only for a successful
    // import.
    if (bundle && answer != nullptr) serialize_job_bundle(*answer, *bundle);
    return bundle;
  }
  return import_text(jobs_dir, path, *format, size, env, answer);
}

}  // namespace

std::expected<VelmoraJobBundle, std::string> import_document_from_path(const commands::AppHandle& app,
                                                                       const fs::path& jobs_dir, const fs::path& path,
                                                                       const PdfJobHooks* pdf_hooks,
                                                                       const StoreEnvironment& env) {
  return import_any(app, jobs_dir, path, pdf_hooks, env, nullptr);
}

std::expected<std::string, std::string> import_document_answer(const commands::AppHandle& app, const fs::path& jobs_dir,
                                                               const fs::path& path, const PdfJobHooks* pdf_hooks,
                                                               const StoreEnvironment& env) {
  std::string answer;
  auto bundle = import_any(app, jobs_dir, path, pdf_hooks, env, &answer);
  // The bundle serves only to tell success from failure here, since the JSON was written into the
  // answer during the import.
  if (!bundle) return std::unexpected(std::move(bundle).error());
  return answer;
}

}  // namespace velmora::jobs
