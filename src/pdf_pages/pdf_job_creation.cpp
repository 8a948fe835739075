/*
 * Fills a PDF job's folder through a callback handed to build_job_folder, which gets the final
 * folder and the job record beside it. The callback clears old PDF caches, copies the source,
 * counts and fingerprints that copy, and then writes the records. The first step that fails ends
 * it with its message. Clearing has to come before the records, because it deletes pdf_source.json
 * by name.
 */
#include "pdf_pages/pdf_job_creation.h"

#include <system_error>

#include "platform/unicode.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/source_state.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_staging.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

namespace {

// substr clamps to the end of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The length test comes first because the unsigned subtraction would wrap for a shorter s and
  // make substr throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Folders (or files) of PDF caches, removed whole.
bool is_cache_tree_name(std::string_view name) {
  return name == ".tmp" || name == "pdf-pages" || name == "pdf2zh-output" || name == "translated-pages";
}

// Files of PDF page state; folders of such names are left.
bool is_page_state_name(std::string_view name) {
  if (name == "pdf_source.json" || name == "pdf_page_translations.json") return true;
  // The prefix and the suffix may share the dot: "pdf_run.json" matches.
  auto matches = [&](std::string_view prefix) {
    // "pdf_run.json" has 12 characters and the prefix "pdf_run." has 8, so 8 + 4 is just met, with
    // one dot serving both ends. "pdf_run.zh.json" matches as well.
    return starts_with(name, prefix) && ends_with(name, ".json") && name.size() >= prefix.size() + 4;
  };
  return matches("pdf_page_translations.") || matches("pdf_pages.") || matches("pdf_run.");
}

// Looks at the folder's own entries and at exports/translated.pdf, and leaves every other name
// alone. The folder must exist, since failing to open it is an error.
std::expected<void, std::string> clear_pdf_caches(const fs::path& job_dir, const platform::Environment& env) {
  std::error_code ec;
  fs::directory_iterator it(job_dir, ec);
  if (ec) return std::unexpected("无法读取 PDF 项目缓存目录: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("无法读取 PDF 缓存项: " + ec.message());
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().native();
    // Such a name could still match by its ends, as "pdf_run." + stray bytes + ".json" would; it
    // is left in place.
    if (!unicode::is_valid_utf8(name)) continue;
    std::error_code kind_ec;
    // is_directory follows links, so links are excluded by hand: a link to a folder is then
    // removed as a link and its target keeps its contents. An entry whose type cannot be read
    // counts as no folder.
    const bool is_dir = entry.is_directory(kind_ec) && !entry.is_symlink(kind_ec);
    if (is_cache_tree_name(name)) {
      std::error_code rm;
      if (is_dir) rm = env.remove_all(entry.path());
      else fs::remove(entry.path(), rm);
      if (rm) return std::unexpected("无法清理 PDF 缓存 " + entry.path().string() + ": " + rm.message());
    } else if (is_page_state_name(name) && !is_dir) {
      std::error_code rm;
      fs::remove(entry.path(), rm);
      if (rm) return std::unexpected("无法清理 PDF 页翻译状态 " + entry.path().string() + ": " + rm.message());
    }
  }
  // A failed increment turns the iterator into the end iterator and stops the loop, so its error
  // has to be looked at here.
  if (ec) return std::unexpected("无法读取 PDF 缓存项: " + ec.message());
  const fs::path translated = job_dir / "exports" / "translated.pdf";
  // symlink_status does not follow links, so a link of this name is not a regular file and stays.
  // A missing file fails the test in the same way and is no error.
  if (fs::is_regular_file(fs::symlink_status(translated, ec))) {
    std::error_code rm;
    fs::remove(translated, rm);
    if (rm) return std::unexpected("无法清理 PDF 内部译文缓存 " + translated.string() + ": " + rm.message());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> create_pdf_job(const commands::AppHandle& app, const jobs::VelmoraJobBundle& bundle,
                                                const fs::path& source_pdf) {
  const jobs::StoreEnvironment store = jobs::app_store(app);
  const platform::Environment& env = store.env();
  auto jobs_dir = jobs::resolve_jobs_dir(app);
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  // Needed only for the job's final folder, which build_job_folder receives below; the callback
  // writes to whatever folder it is given.
  auto job = locate_pdf_job(*jobs_dir, bundle.job.id, bundle.job.target_lang, store);
  if (!job) return std::unexpected(std::move(job).error());
  // Built in the folder it is given (a staging folder for a new job) with no path of it kept in
  // any record, so the rename into place leaves every record right.
  auto write = [&](const fs::path& folder) -> std::expected<void, std::string> {
    std::error_code ec;
    // Creates the job folder as well when it is missing, which clear_pdf_caches relies on.
    fs::create_directories(folder / jobs::kExportsDirName, ec);
    if (ec) return std::unexpected("无法创建项目目录: " + ec.message());
    if (auto cleared = clear_pdf_caches(folder, env); !cleared) return cleared;

    const fs::path copy = folder / "source.pdf";
    // Through the replace path, so the copy is on the disk before the import answers.
    if (auto copied = env.replace_file_with_copy(copy, source_pdf); !copied) {
      return std::unexpected("无法复制源 PDF 到项目缓存: " + copied.error().cause);
    }

    // Counted and hashed from the copy, not the chosen file, so the record describes the job's own
    // bytes even if the original changes after the import check.
    auto pages = pdfium_page_count(app, copy);
    if (!pages) return std::unexpected(pdf_job_error_message(pages.error()));
    auto record = build_pdf_source_metadata(copy, *pages, bundle.document.filename, bundle.job.source_path,
                                            bundle.job.created_at, env);
    if (!record) return std::unexpected(std::move(record).error());

    if (auto r = jobs::write_document_json(folder / jobs::kDocumentFileName, bundle.document, store); !r) return r;
    if (auto r = jobs::write_segments_json(folder / jobs::kSegmentsFileName, bundle.segments, store); !r) return r;
    if (auto r = save_pdf_source_metadata(folder, *record, env); !r) return r;
    // Reuses the count and the hash just taken. It saves the copy's present mark, so writing
    // source.pdf after this point would make the saved facts useless.
    remember_pdf_source_facts(copy, PdfSourceFacts{*pages, record->source_fingerprint}, env);
    if (auto r = jobs::write_revisions_json(folder / jobs::kRevisionsFileName, bundle.translation_revisions, env); !r)
      return r;
    return jobs::write_translation_files(folder, bundle.translation_files, store);
  };
  return jobs::build_job_folder(*jobs_dir, job->job_dir, bundle.job, write, store);
}

}  // namespace velmora::pdf_pages
