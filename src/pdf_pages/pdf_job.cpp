#include "pdf_pages/pdf_job.h"

#include <map>

#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/source_state.h"
#include "platform/echo.h"
#include "platform/mutex.h"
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

struct FactsCache {
  platform::Mutex mutex;
  std::map<fs::path, MarkedFacts> by_source GUARDED_BY(mutex);
};
FactsCache& facts_cache() {
  static auto* cache = new FactsCache;
  return *cache;
}

struct TakenFacts {
  std::expected<std::uint32_t, PdfJobError> page_count;
  // Not taken when the count failed.
  std::expected<std::string, std::string> fingerprint = std::unexpected(std::string());
};

TakenFacts take_source_facts(const commands::AppHandle& app, const fs::path& source) {
  const jobs::FileMark mark = jobs::mark_of(source);
  FactsCache& cache = facts_cache();
  {
    platform::MutexLock lock(cache.mutex);
    auto it = cache.by_source.find(source);
    if (it != cache.by_source.end() && it->second.mark == mark) {
      return TakenFacts{it->second.facts.page_count, it->second.facts.fingerprint};
    }
  }
  TakenFacts taken{pdfium_page_count(app, source)};
  if (!taken.page_count) return taken;
  auto hashed = build_pdf_source_metadata(source, *taken.page_count, {}, std::nullopt, std::nullopt, app.environment());
  if (!hashed) {
    taken.fingerprint = std::unexpected(std::move(hashed).error());
    return taken;
  }
  taken.fingerprint = std::move(hashed->source_fingerprint);
  if (jobs::mark_of(source) == mark) {
    platform::MutexLock lock(cache.mutex);
    cache.by_source[source] = MarkedFacts{mark, PdfSourceFacts{*taken.page_count, *taken.fingerprint}};
  }
  return taken;
}

}  // namespace

PdfJob PdfJob::in_lang(LangKey other) const {
  return PdfJob{jobs_dir, job_dir, job_id, std::move(other), source_pdf, page_count, source_fingerprint, environment};
}

std::expected<PdfJob, std::string> locate_pdf_job(const fs::path& jobs_dir, std::string_view job_id,
                                                  std::string_view target_lang, const platform::Environment& env) {
  VELMORA_TRY_ASSIGN(auto job_dir, jobs::resolve_job_dir(jobs_dir, job_id));
  fs::path source = job_dir / "source.pdf";
  return PdfJob{jobs_dir, std::move(job_dir), std::string(job_id), LangKey(target_lang), std::move(source), 0, {},
                &env};
}

std::expected<PdfJob, std::string> locate_pdf_job(const commands::AppHandle& app, std::string_view job_id,
                                                  std::string_view target_lang) {
  VELMORA_TRY_ASSIGN(auto jobs_dir, jobs::resolve_jobs_dir(app));
  return locate_pdf_job(jobs_dir, job_id, target_lang, app.environment());
}

std::expected<void, PdfJobError> open_pdf_job_source(const commands::AppHandle& app, PdfJob& job) {
  TakenFacts taken = take_source_facts(app, job.source_pdf);
  if (!taken.page_count) return std::unexpected(std::move(taken.page_count).error());
  job.page_count = *taken.page_count;
  job.source_fingerprint = taken.fingerprint.value_or(std::string());
  return {};
}

std::expected<PdfSourceFacts, std::string> pdf_source_facts(const commands::AppHandle& app, const fs::path& source) {
  TakenFacts taken = take_source_facts(app, source);
  if (!taken.page_count) return std::unexpected(pdf_job_error_message(taken.page_count.error()));
  if (!taken.fingerprint) return std::unexpected(std::move(taken.fingerprint).error());
  return PdfSourceFacts{*taken.page_count, std::move(*taken.fingerprint)};
}

std::expected<fs::path, std::string> pdf_path_for_kind(const commands::AppHandle& app, std::string_view job_id,
                                                       std::string_view kind) {
  if (kind != "source" && kind != "translated") return std::unexpected("未知的 PDF 类型: " + echo(kind));
  VELMORA_TRY_ASSIGN(const PdfJob job, locate_pdf_job(app, job_id, ""));
  if (kind == "source") return jobs::job_file_path(job.job_dir, "source.pdf");
  return jobs::job_file_path(job.job_dir, fs::path(jobs::kExportsDirName) / "translated.pdf");
}

}  // namespace velmora::pdf_pages
