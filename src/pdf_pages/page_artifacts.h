// page_artifacts.h: the translated pages of a PDF job, one single-page PDF per page under
// translated-pages/<language key>/page-NNNN.pdf, and the page record fields that describe them:
// the commit of a rendered page, the save that puts a file in place, the page count of a page
// file, the clearing before a page is translated again and the lookup for previews.
//
// Lock rule: every load-change-save of a language's page state and every replacement of one of
// its page files holds lock_page_state(job folder, language), which runs, repair and
// recompression share. It ranks after the index and job folder locks (path_locks.h): never take
// either while holding it. The functions here change
// the caller's in-memory state only; the commit and the clearing take the lock themselves
// around their file work, save_translated_page_artifact takes none.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/worker_exchange.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::pdf_pages {

inline constexpr std::string_view kTranslatedPagesDirName = "translated-pages";

// The page-state lock of one job and language (by language key). Recursive.
jobs::ScopedPathLock lock_page_state(const jobs::StoreTables& tables, const std::filesystem::path& job_dir,
                                     const LangKey& lang);
// For functions handed that lock: checks (in checked builds) that it is this job's and language's.
void expect_page_state_lock(const jobs::ScopedPathLock& lock, const std::filesystem::path& job_dir,
                            const LangKey& lang);

// True when `path` names an existing regular file (links followed); false on any error.
bool is_existing_regular_file(const std::filesystem::path& path);

// True when `candidate` is an existing regular file (links followed) that, with its links
// resolved, lies inside `job_dir`: a page file is taken only from the job's own folder, never
// through a link leading out of it.
bool is_job_page_file(const std::filesystem::path& job_dir, const std::filesystem::path& candidate);

// A stored record path resolved inside the job folder: relative, only plain names or "."
// (no root, no ".."), joined to the job folder, and still inside it once links along it are
// followed; none for anything else.
std::optional<std::filesystem::path> resolve_record_path(const std::filesystem::path& job_dir,
                                                         const std::optional<std::string>& record_path);

struct PageCommitOutcome {
  std::optional<std::uint64_t> artifact_bytes;
  PageResultKind result_kind = PageResultKind::Translated;  // never Failed
  std::optional<std::string> translated_pdf_path;
};

// One page result of the engine into the page state (in memory) and, for a translated page,
// its file into place. A translated page's artifactPath is taken only as a regular file inside
// the run's chunk folders (.tmp/pdf-runs/<run id>/chunk-NNNN/ of the job, links resolved).
// Refusals leave the record as it was; see the source for the texts.
std::expected<PageCommitOutcome, std::string> commit_pdf_page_result(const std::filesystem::path& job_dir,
                                                                     PdfPageTranslationState& state,
                                                                     const LangKey& lang, std::string_view run_id,
                                                                     const PdfPageResult& result,
                                                                     const jobs::StoreEnvironment& env);

// Whether the engine set the page with every unit it had to translate kept in the source (their
// glyphs could not be taken out cleanly, or their answers could not be used): nothing of it was
// translated, so the page is recorded failed with page_left_untranslated_message, not committed,
// and the run goes on. A result whose counts do not add up is left to the commit to refuse.
bool page_left_untranslated(const PdfPageResult& result);

// "第 <page> 页没有任何文本被译出（<cause>），页面保留原文。", the cause the engine's reason in
// Chinese (result.untranslated_reason; none or an unknown one gives "文字无法从页面取出，或译文无法使用")
// and, after "：", its own words on it (result.untranslated_detail) where it said any.
std::string page_left_untranslated_message(const PdfPageResult& result);

// Whether a page record's error is a message of page_left_untranslated_message.
bool is_page_left_untranslated(std::uint32_t page, std::string_view error);

// Copies `source` through the environment's replace_file_with_copy (a temporary sibling of its
// own, files::unique_temporary_sibling), checks that the copy is a PDF of one page, and renames
// it over `target`: the old file stays until the rename, so a failure never leaves the page
// without a file, and the temporary is gone. The target's folder must exist. Holds no lock;
// callers replacing a page of a job hold lock_page_state.
std::expected<void, std::string> save_translated_page_artifact(const std::filesystem::path& source,
                                                               const std::filesystem::path& target,
                                                               const platform::Environment& env);

// The page count of a file with the PDF object library; "无法读取 PDF <path>: <cause>".
std::expected<std::uint32_t, std::string> count_artifact_pdf_pages(const std::filesystem::path& path);

// Deletes the page's files (current place, the two pdf-pages places, its record path when safe)
// and its recompression leftovers, then records it "pending" with everything cleared. Nothing is
// deleted in a folder that a link leads out of the job folder. Errors are ignored.
void clear_page_artifacts(const std::filesystem::path& job_dir, PdfPageTranslationState& state, const LangKey& lang,
                          std::uint32_t page_number, const jobs::StoreEnvironment& env);

// Whether the record stands for a page file: "translated" with a path, or "failed" with the
// path of the translated page it kept when translating it again failed (record_page_failure).
bool holds_page_artifact(const PdfPageTranslation& record);

// What a failed page's error ends with when the page keeps its earlier translated page.
inline constexpr std::string_view kKeptEarlierPageText = "已保留此前的译文页，导出仍使用它。";

// Records the page "failed" with `message`. A page that still has its earlier translated page
// file (a re-translation that failed) keeps it with its path, counts and artefact fields: the
// export and the preview go on showing it, and its error is `message` + " " +
// kKeptEarlierPageText. Otherwise as record_page_outcome("failed", no path). True when kept.
bool record_page_failure(const std::filesystem::path& job_dir, PdfPageTranslationState& state, const LangKey& lang,
                         std::uint32_t page_number, std::string message, std::string_view run_id,
                         const platform::Environment& env);

// The first page file (is_job_page_file) of a page that holds one (holds_page_artifact): its
// record path (when safe), the current place, translated-pages/page-NNNN.pdf,
// pdf-pages/<key>/page-NNNN.pdf, pdf-pages/page-NNNN.pdf. None for any other page.
std::optional<std::filesystem::path> find_translated_page_artifact(const std::filesystem::path& job_dir,
                                                                   std::span<const PdfPageTranslation> pages,
                                                                   const LangKey& lang, std::uint32_t page_number);

// Whether `name` is a recompression leftover of the page file `page_file_name`:
// "." + page_file_name + "." ... containing ".compressing.tmp.pdf" or ".precompress.bak".
bool is_compression_leftover_of(std::string_view name, std::string_view page_file_name);

}  // namespace velmora::pdf_pages
