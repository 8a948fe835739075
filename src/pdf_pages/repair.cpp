#include "pdf_pages/repair.h"

#include <set>

#include "platform/unicode.h"
#include "pdf_pages/artifact_migration.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/runtime.h"
#include "pdf_pages/source_state.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPdfSourceFileId = "file-1";

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

PdfRepairResult early(std::string_view job_id, bool recoverable, std::vector<std::string> warnings) {
  return PdfRepairResult{std::string(job_id), false, recoverable, std::move(warnings)};
}

// The middle of "<prefix><x>.json", or none.
std::optional<std::string> name_between(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".json") || name.size() < prefix.size() + 5) return std::nullopt;
  return std::string(name.substr(prefix.size(), name.size() - prefix.size() - 5));
}

bool source_record_matches(const PdfSourceMetadata& stored, const PdfSourceMetadata& fresh) {
  return stored.page_count == fresh.page_count && stored.source_fingerprint == fresh.source_fingerprint &&
         stored.filename == fresh.filename && stored.original_path == fresh.original_path;
}

}  // namespace

std::vector<std::string> collect_pdf_target_languages(const fs::path& job_dir, const jobs::VelmoraJobSummary& summary) {
  std::set<std::string> gathered;
  gathered.insert(summary.target_lang);
  for (const jobs::VelmoraSourceFile& file : summary.source_files) {
    if (file.target_lang) gathered.insert(*file.target_lang);
  }
  if (auto files = jobs::read_translation_files(job_dir)) {
    for (const jobs::VelmoraTranslationFile& file : *files) gathered.insert(file.target_lang);
  }
  std::error_code ec;
  fs::directory_iterator it(job_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name)) continue;
    if (auto x = name_between(name, "pdf_pages.")) gathered.insert(*x);
    if (auto x = name_between(name, "pdf_page_translations.")) gathered.insert(*x);
  }
  std::vector<std::string> languages;
  for (const std::string& lang : gathered) {
    if (unicode::trim(lang).empty()) continue;
    languages.push_back(sanitize_lang_key(lang) == "unknown" ? summary.target_lang : lang);
  }
  return languages;
}

jobs::VelmoraDocument rebuild_pdf_document(const jobs::VelmoraJobSummary& summary) {
  jobs::VelmoraDocument document;
  document.schema_version = 1;
  document.id = "document-" + summary.id;
  document.filename = summary.filename;
  document.format = "pdf";
  document.source_lang = "en";
  if (!summary.source_files.empty() && summary.source_files.front().source_lang) {
    document.source_lang = summary.source_files.front().source_lang;
  }
  document.target_lang = summary.target_lang;
  jobs::VelmoraSourceFile file;
  file.id = std::string(kPdfSourceFileId);
  file.filename = summary.source_filename;
  file.relative_path = summary.source_filename;
  file.format = "pdf";
  file.source_lang = document.source_lang;
  file.target_lang = summary.target_lang;
  file.translation_status = "untranslated";
  file.segment_count = summary.segment_count;
  file.completed_segments = summary.completed_segments;
  file.failed_segments = summary.failed_segments;
  file.translating_segments = 0;
  document.files.push_back(std::move(file));
  document.extraction_status = "done";
  return document;
}

std::expected<void, std::string> sync_pdf_translation_file(const app::AppHandle& app, std::string_view job_id,
                                                           std::string_view target_lang,
                                                           const PdfPageTranslationState& state) {
  auto jobs_dir = jobs::resolve_jobs_dir(app);
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  auto job_dir = jobs::resolve_job_dir(*jobs_dir, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir).error());
  const PdfPageStateSummary counts = summarize_pdf_page_state(state);
  jobs::ScopedPathLock index_lock = jobs::lock_job_index(*jobs_dir);
  {
    jobs::ScopedPathLock job_lock = jobs::lock_job_folder(*job_dir);
    auto files = jobs::read_translation_files(*job_dir);
    if (!files) return std::unexpected(std::move(files).error());
    const std::string id = jobs::translation_file_id(kPdfSourceFileId, target_lang);
    const std::string now = jobs::now_millis_string();
    jobs::VelmoraTranslationFile* record = nullptr;
    for (jobs::VelmoraTranslationFile& file : *files) {
      if (file.id == id) {
        record = &file;
        break;
      }
    }
    if (!record) {
      files->push_back({});
      record = &files->back();
      record->id = id;
      record->source_file_id = std::string(kPdfSourceFileId);
      record->target_lang = std::string(target_lang);
    }
    record->status = counts.status;
    record->segment_count = counts.source_page_count;
    record->completed_segments = counts.translated_pages;
    record->failed_segments = counts.failed_pages;
    record->updated_at = now;
    if (auto written = jobs::write_translation_files(*job_dir, *files); !written) return written;
  }
  auto index = jobs::read_job_index(*jobs_dir);
  if (!index) return std::unexpected(std::move(index).error());
  for (jobs::VelmoraJobSummary& summary : index->jobs) {
    if (summary.id != job_id) continue;
    summary.status = counts.status == "translated" ? "completed" : counts.status;
    summary.segment_count = counts.source_page_count;
    summary.completed_segments = counts.translated_pages;
    summary.failed_segments = counts.failed_pages;
    summary.target_lang = std::string(target_lang);
    summary.last_error.reset();
    summary.updated_at = jobs::now_millis_string();
    break;
  }
  return jobs::write_job_index(*jobs_dir, *index);
}

std::expected<PdfRepairResult, std::string> repair_velmora_pdf_job(const app::AppHandle& app, std::string_view job_id,
                                                                   std::string_view session_id) {
  auto jobs_dir = jobs::resolve_jobs_dir(app);
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  auto job_dir_result = jobs::resolve_job_dir(*jobs_dir, job_id);
  if (!job_dir_result) return std::unexpected(std::move(job_dir_result).error());
  const fs::path job_dir = *job_dir_result;
  // Two repairs of one job (a listing and a run's start) would race on the same files.
  jobs::ScopedPathLock repair_lock = jobs::lock_path_role(jobs::PathLockRole::PdfRepair, job_dir);
  if (!is_dir(job_dir)) return early(job_id, false, {"项目目录不存在，只能从列表移除。"});

  std::optional<jobs::VelmoraJobSummary> summary;
  {
    jobs::ScopedPathLock index_lock = jobs::lock_job_index(*jobs_dir);
    auto index = jobs::read_job_index(*jobs_dir);
    if (!index) return std::unexpected(std::move(index).error());
    for (const jobs::VelmoraJobSummary& s : index->jobs) {
      if (s.id == job_id) {
        summary = s;
        break;
      }
    }
  }
  if (!summary) return early(job_id, false, {"项目索引不存在。"});
  if (summary->format != "pdf") return early(job_id, true, {});
  // A link there is not the job's source: it may lead anywhere (the source is sent to the server).
  const auto checked_source = jobs::job_file_path(job_dir, "source.pdf");
  const fs::path source = checked_source.value_or(fs::path());
  if (!checked_source || !is_existing_regular_file(source)) return early(job_id, false, {"项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。"});
  auto page_count = pdfium_page_count(app, source);
  if (!page_count) return std::unexpected(pdf_job_error_message(page_count.error()));

  PdfRepairResult result{std::string(job_id), false, true, {}};
  {
    jobs::ScopedPathLock job_lock = jobs::lock_job_folder(job_dir);
    const fs::path segments = job_dir / std::string(jobs::kSegmentsFileName);
    if (!is_existing_regular_file(segments)) {
      if (auto written = jobs::write_segments_json(segments, {}); !written) return std::unexpected(written.error());
      result.repaired = true;
    }
    const fs::path document = job_dir / std::string(jobs::kDocumentFileName);
    if (!is_existing_regular_file(document)) {
      if (auto written = jobs::write_document_json(document, rebuild_pdf_document(*summary)); !written) {
        return std::unexpected(written.error());
      }
      result.warnings.push_back("document.json 缺失，已从索引和 source.pdf 重建 PDF 文档记录。");
      result.repaired = true;
    }
    auto fresh = build_pdf_source_metadata(source, *page_count, summary->filename, summary->source_path,
                                           summary->created_at);
    if (!fresh) return std::unexpected(std::move(fresh).error());
    auto stored = load_pdf_source_metadata(job_dir);
    if (!stored) return std::unexpected(std::move(stored).error());
    if (!*stored || !source_record_matches(**stored, *fresh)) {
      if (auto saved = save_pdf_source_metadata(job_dir, *fresh); !saved) return std::unexpected(saved.error());
      result.repaired = true;
    }
  }

  LiveRunIds live_runs;
  const std::vector<std::string> languages = collect_pdf_target_languages(job_dir, *summary);
  for (const std::string& lang : languages) {
    auto run = load_pdf_run_recovering(job_dir, lang, session_id);
    if (!run) return std::unexpected(std::move(run).error());
    if (*run) {
      if ((*run)->state == "paused") result.repaired = true;
      if (pdf_run_is_active(**run) && (*run)->owner_session_id == session_id) live_runs.insert((*run)->run_id);
    }
    std::expected<PdfPageTranslationState, std::string> state;
    {
      auto lock = lock_page_state(job_dir, lang);
      state = load_pdf_page_state(job_dir, *page_count, lang);
      if (!state) return std::unexpected(std::move(state).error());
      auto migrated = migrate_translated_page_artifacts(lock, job_dir, *state, lang);
      if (!migrated) return std::unexpected(std::move(migrated).error());
      if (*migrated) result.repaired = true;
      if (auto saved = save_pdf_page_state(job_dir, *state); !saved) return std::unexpected(saved.error());
    }
    if (auto synced = sync_pdf_translation_file(app, job_id, lang, *state); !synced) {
      return std::unexpected(synced.error());
    }
    compress_page_artifacts(app, job_id, lang, *page_count, std::nullopt);
  }

  // A run of this process that started while the languages were handled has saved its record
  // by the time its folder can be seen.
  auto live_now = [&] {
    LiveRunIds ids;
    for (const std::string& lang : languages) {
      auto run = load_pdf_run(job_dir, lang);
      if (run && *run && pdf_run_is_active(**run) && (*run)->owner_session_id == session_id) ids.insert((*run)->run_id);
    }
    return ids;
  };
  auto cleaned = cleanup_pdf_run_temp_dirs(job_dir, live_runs, live_now);
  if (!cleaned) return std::unexpected(std::move(cleaned).error());
  if (*cleaned) result.repaired = true;

  {
    jobs::ScopedPathLock index_lock = jobs::lock_job_index(*jobs_dir);
    auto index = jobs::read_job_index(*jobs_dir);
    if (!index) return std::unexpected(std::move(index).error());
    if (auto written = jobs::write_job_index(*jobs_dir, *index); !written) return std::unexpected(written.error());
  }
  return result;
}

}  // namespace velmora::pdf_pages
