/*
 * Locates PDF jobs and supplies the page count and fingerprint of their sources. Locating only
 * fills in paths and identity; open_pdf_job_source has to follow before the count or the
 * fingerprint means anything. The facts are looked for in a memory cache held by the app's state,
 * then in a one-line record in the job folder, and only then taken from the file with PDFium and a
 * hash. Both stores trust an entry only while the file's mark equals the one saved with it.
 */
#include "pdf_pages/pdf_job.h"

#include <fstream>
#include <map>
#include <sstream>

#include "pdf_pages/pdf_pages_tables.h"
#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/source_state.h"
#include "platform/echo.h"
#include "platform/mutex.h"
#include "platform/replace_file.h"
#include "platform/try.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

namespace {

// The source's count and fingerprint while the file is the one they were taken from.
struct MarkedFacts {
  jobs::FileMark mark;
  PdfSourceFacts facts;
};

}  // namespace

// Keyed by path, so a changed source replaces its own entry. The mutex is held for lookups and
// stores but not while a file is counted or hashed, so two callers may take the same facts at
// once; the later store wins.
struct PdfPagesCache::SourceFacts {
  platform::Mutex mutex;
  std::map<fs::path, MarkedFacts> by_source GUARDED_BY(mutex);
};

// SourceFacts is defined in this file alone. The shared_ptr picks up its deleter here, so code
// that sees only the declaration can still hold and destroy the cache.
std::shared_ptr<PdfPagesCache::SourceFacts> PdfPagesCache::make_source_facts() {
  return std::make_shared<SourceFacts>();
}

namespace {

// The two results fail separately. After a failed count the fingerprint is an error with no text,
// so callers must test page_count first.
struct TakenFacts {
  std::expected<std::uint32_t, PdfJobError> page_count;
  // Not taken when the count failed.
  std::expected<std::string, std::string> fingerprint = std::unexpected(std::string());
};

// The facts also outlive the process, in the job folder's ".source-facts": one line, the
// source's name, its mark and the two facts. Only a cache: a line whose mark is not the file's
// now, or a lost record, has them taken again (a new program would otherwise open and hash a
// large source at its first listing).
constexpr std::string_view kFactsRecordName = ".source-facts";

std::optional<PdfSourceFacts> recorded_facts(const fs::path& source, const jobs::FileMark& mark) {
  std::ifstream in(source.parent_path() / std::string(kFactsRecordName));
  std::string line;
  // A source that is not present has no facts, whatever a leftover record says.
  if (!mark.present || !std::getline(in, line)) return std::nullopt;
  std::istringstream words(line);
  std::string name;
  jobs::FileMark recorded;
  PdfSourceFacts facts;
  // The words are consumed in the order record_facts writes them: name, mark, count, fingerprint.
  // The name is read up to the first blank, so it fits "source.pdf", while "my file.pdf" would
  // read as "my" and never match.
  if (!(words >> name) || name != source.filename().string() || !jobs::read_mark_words(words, recorded) ||
      !(words >> facts.page_count >> facts.fingerprint) || recorded != mark ||
      !facts.fingerprint.starts_with("sha256:")) {
    return std::nullopt;
  }
  return facts;
}

void record_facts(const fs::path& source, const jobs::FileMark& mark, const PdfSourceFacts& facts,
                  const platform::Environment& env) {
  std::string line = source.filename().string();
  jobs::append_mark_words(line, mark);
  line += ' ' + std::to_string(facts.page_count) + ' ' + facts.fingerprint + '\n';
  // Through the job folder's own check: no link along the way is written through.
  auto target = jobs::job_file_path(source.parent_path(), std::string(kFactsRecordName));
  // A refused path or a failed write is dropped: the caller already has the facts, and the cost is
  // only taking them again later.
  if (!target) return;
  (void)env.replace_file(*target, line, files::ReplaceOptions{.sync_folder = false});
}

TakenFacts take_source_facts(const commands::AppHandle& app, const fs::path& source) {
  // Taken before the file is read, so that the comparison after hashing can notice a change made
  // in between.
  const jobs::FileMark mark = jobs::mark_of(source);
  PdfPagesCache::SourceFacts& cache = app.states().get(kPdfPagesTablesState).cache().source_facts();
  {
    // The lock ends with this block, which keeps other jobs' lookups from waiting on PDFium or a
    // hash.
    platform::MutexLock lock(cache.mutex);
    auto it = cache.by_source.find(source);
    if (it != cache.by_source.end() && it->second.mark == mark) {
      return TakenFacts{it->second.facts.page_count, it->second.facts.fingerprint};
    }
  }
  if (std::optional<PdfSourceFacts> recorded = recorded_facts(source, mark)) {
    platform::MutexLock lock(cache.mutex);
    // The facts are copied into the cache before the return moves the fingerprint out; the other
    // way round the cache would keep a moved-from string.
    cache.by_source[source] = MarkedFacts{mark, *recorded};
    return TakenFacts{recorded->page_count, std::move(recorded->fingerprint)};
  }
  TakenFacts taken{pdfium_page_count(app, source)};
  // A failed count is stored nowhere, so the next call tries the file again.
  if (!taken.page_count) return taken;
  // Called only for its hash: the empty filename and the null values go into a record that is
  // dropped once the fingerprint is moved out.
  auto hashed = build_pdf_source_metadata(source, *taken.page_count, {}, std::nullopt, std::nullopt, app.environment());
  if (!hashed) {
    taken.fingerprint = std::unexpected(std::move(hashed).error());
    return taken;
  }
  taken.fingerprint = std::move(hashed->source_fingerprint);
  // If the file changed while it was read, the count and the hash may belong to different
  // contents. They are returned for this call but kept in neither store.
  if (jobs::mark_of(source) == mark) {
    const PdfSourceFacts facts{*taken.page_count, *taken.fingerprint};
    // Written before the lock is taken, so the cache is not held during file output.
    record_facts(source, mark, facts, app.environment());
    platform::MutexLock lock(cache.mutex);
    cache.by_source[source] = MarkedFacts{mark, facts};
  }
  return taken;
}

}  // namespace

// The copy keeps the page count and the fingerprint, which belong to the source and not to the
// language, so an opened job need not be opened again.
PdfJob PdfJob::in_lang(LangKey other) const {
  PdfJob job = *this;
  job.lang = std::move(other);
  return job;
}

std::expected<PdfJob, std::string> locate_pdf_job(const fs::path& jobs_dir, std::string_view job_id,
                                                  std::string_view target_lang, const jobs::StoreEnvironment& store) {
  VELMORA_TRY_ASSIGN(auto job_dir, jobs::resolve_job_dir(jobs_dir, job_id));
  // Built before job_dir is moved into the result below.
  fs::path source = job_dir / "source.pdf";
  // Positional, in the order PdfJob declares its fields; 0 and {} stand for the count and the
  // fingerprint not taken yet.
  return PdfJob{jobs_dir, std::move(job_dir), std::string(job_id), LangKey(target_lang), std::move(source), 0,
                {},       &store.env(),       &store.tables};
}

std::expected<PdfJob, std::string> locate_pdf_job(const commands::AppHandle& app, std::string_view job_id,
                                                  std::string_view target_lang) {
  VELMORA_TRY_ASSIGN(auto jobs_dir, jobs::resolve_jobs_dir(app));
  return locate_pdf_job(jobs_dir, job_id, target_lang, jobs::app_store(app));
}

std::expected<void, PdfJobError> open_pdf_job_source(const commands::AppHandle& app, PdfJob& job) {
  TakenFacts taken = take_source_facts(app, job.source_pdf);
  if (!taken.page_count) return std::unexpected(std::move(taken.page_count).error());
  job.page_count = *taken.page_count;
  // A failed hash becomes an empty string, so source_opened() stays false although page_count is
  // set and the call succeeds.
  job.source_fingerprint = taken.fingerprint.value_or(std::string());
  return {};
}

// Stricter than open_pdf_job_source: here a failed hash is an error too, because the caller gets
// both facts or neither.
std::expected<PdfSourceFacts, std::string> pdf_source_facts(const commands::AppHandle& app, const fs::path& source) {
  TakenFacts taken = take_source_facts(app, source);
  if (!taken.page_count) return std::unexpected(pdf_job_error_message(taken.page_count.error()));
  if (!taken.fingerprint) return std::unexpected(std::move(taken.fingerprint).error());
  return PdfSourceFacts{*taken.page_count, std::move(*taken.fingerprint)};
}

// Only the folder's record is written. The memory cache is keyed by full path, which changes when
// a staging folder is renamed, while the record holds just the file name.
void remember_pdf_source_facts(const fs::path& source, const PdfSourceFacts& facts, const platform::Environment& env) {
  // The job's folder is renamed into place whole, which keeps the copy's mark.
  if (const jobs::FileMark mark = jobs::mark_of(source); mark.present) record_facts(source, mark, facts, env);
}

std::expected<fs::path, std::string> pdf_path_for_kind(const commands::AppHandle& app, std::string_view job_id,
                                                       std::string_view kind) {
  if (kind != "source" && kind != "translated") return std::unexpected("未知的 PDF 类型: " + echo(kind));
  // Neither path depends on the language, so an empty one is enough to locate the job.
  VELMORA_TRY_ASSIGN(const PdfJob job, locate_pdf_job(app, job_id, ""));
  if (kind == "source") return jobs::job_file_path(job.job_dir, "source.pdf");
  return jobs::job_file_path(job.job_dir, fs::path(jobs::kExportsDirName) / "translated.pdf");
}

}  // namespace velmora::pdf_pages
