#include "pdf_pages/repair.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/mutex.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "pdf_pages/artifact_migration.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/pdf_pages_tables.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/source_state.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/job_loading.h"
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

// The middle of "<prefix><x>.json", or none.
std::optional<std::string> name_between(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".json") || name.size() < prefix.size() + 5) return std::nullopt;
  return std::string(name.substr(prefix.size(), name.size() - prefix.size() - 5));
}

bool source_record_matches(const PdfSourceMetadata& stored, const PdfSourceMetadata& fresh) {
  return stored.page_count == fresh.page_count && stored.source_fingerprint == fresh.source_fingerprint &&
         stored.filename == fresh.filename && stored.original_path == fresh.original_path;
}

// What a repair's outcome depends on: the session, the job's summary, and the marks of every
// entry of the job folder and of its run scratch folder, and of each page folder itself. A
// repair that found a stamp unchanged from start to end left the job consistent; while the
// stamp stays the same, repeating it would only read everything again. Page files are only
// ever put in place, moved or removed, which the folder's own mark shows (as for the record of
// the artefact migration), so they are not stat'ed one by one.
struct RepairStamp {
  std::string session_id;
  jobs::VelmoraJobSummary summary;
  std::vector<std::pair<std::string, jobs::FileMark>> marks;
  bool operator==(const RepairStamp&) const = default;
};

void add_folder_marks(const fs::path& folder, const std::string& prefix, RepairStamp& stamp) {
  stamp.marks.emplace_back(prefix, jobs::mark_of(folder));
  std::error_code ec;
  std::vector<std::pair<std::string, jobs::FileMark>> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.emplace_back(prefix + "/" + it->path().filename().string(), jobs::mark_of(it->path()));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  stamp.marks.insert(stamp.marks.end(), entries.begin(), entries.end());
}

RepairStamp repair_stamp(const fs::path& job_dir, const jobs::VelmoraJobSummary& summary, std::string_view session_id) {
  RepairStamp stamp{std::string(session_id), summary, {}};
  add_folder_marks(job_dir, ".", stamp);
  std::error_code ec;
  for (fs::directory_iterator it(job_dir / kTranslatedPagesDirName, ec), end; !ec && it != end; it.increment(ec)) {
    stamp.marks.emplace_back(it->path().filename().string(), jobs::mark_of(it->path()));
  }
  add_folder_marks(job_dir / ".tmp" / "pdf-runs", ".tmp/pdf-runs", stamp);
  return stamp;
}

}  // namespace

struct PdfPagesCache::RepairStamps {
  platform::Mutex mutex;
  // With the stamp, the result of the repair that found it (a paused run is reported again).
  std::map<fs::path, std::pair<RepairStamp, PdfRepairResult>> by_job GUARDED_BY(mutex);
};

std::shared_ptr<PdfPagesCache::RepairStamps> PdfPagesCache::make_repair_stamps() {
  return std::make_shared<RepairStamps>();
}

namespace {

using Stamps = PdfPagesCache::RepairStamps;

std::optional<PdfRepairResult> result_of_current_stamp(Stamps& s, const fs::path& job_dir, const RepairStamp& now) {
  platform::MutexLock lock(s.mutex);
  auto it = s.by_job.find(job_dir);
  if (it == s.by_job.end() || !(it->second.first == now)) return std::nullopt;
  return it->second.second;
}

void keep_stamp(Stamps& s, const fs::path& job_dir, std::optional<std::pair<RepairStamp, PdfRepairResult>> kept) {
  platform::MutexLock lock(s.mutex);
  if (kept) s.by_job[job_dir] = std::move(*kept);
  else s.by_job.erase(job_dir);
}

// The language's translation file record ("file-1") from the page state, written only when
// its status or counts differ. True when it was written.
std::expected<bool, std::string> sync_translation_file_record(const fs::path& job_dir, std::string_view target_lang,
                                                              const PdfPageStateSummary& counts,
                                                              const jobs::StoreEnvironment& env) {
  jobs::ScopedPathLock job_lock = jobs::lock_job_folder(env.tables, job_dir);
  auto files = jobs::read_translation_files(job_dir, env.tables);
  if (!files) return std::unexpected(std::move(files).error());
  const std::string id = jobs::translation_file_id(kPdfSourceFileId, target_lang);
  jobs::VelmoraTranslationFile* record = nullptr;
  for (jobs::VelmoraTranslationFile& file : *files) {
    if (file.id == id) {
      record = &file;
      break;
    }
  }
  if (record && record->status == counts.status && record->segment_count == counts.source_page_count &&
      record->completed_segments == counts.translated_pages && record->failed_segments == counts.failed_pages) {
    return false;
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
  record->updated_at = env.env().unix_ms_text();
  if (auto written = jobs::write_translation_files(job_dir, *files, env); !written)
    return std::unexpected(written.error());
  return true;
}

// The job's index summary from the language's page state, written (with a new updatedAt) only
// when a value differs.
std::expected<void, std::string> sync_index_summary(const fs::path& jobs_dir, std::string_view job_id,
                                                    std::string_view target_lang, const PdfPageStateSummary& counts,
                                                    const jobs::StoreEnvironment& env) {
  jobs::ScopedPathLock index_lock = jobs::lock_job_index(env.tables, jobs_dir);
  auto index = jobs::read_job_index(jobs_dir, env);
  if (!index) return std::unexpected(std::move(index).error());
  const std::string status = counts.status == "translated" ? "completed" : counts.status;
  for (jobs::VelmoraJobSummary& summary : index->jobs) {
    if (summary.id != job_id) continue;
    if (summary.status == status && summary.segment_count == counts.source_page_count &&
        summary.completed_segments == counts.translated_pages && summary.failed_segments == counts.failed_pages &&
        summary.target_lang == target_lang && !summary.last_error) {
      return {};
    }
    summary.status = status;
    summary.segment_count = counts.source_page_count;
    summary.completed_segments = counts.translated_pages;
    summary.failed_segments = counts.failed_pages;
    summary.target_lang = std::string(target_lang);
    summary.last_error.reset();
    summary.updated_at = env.env().unix_ms_text();
    return jobs::write_job_index(jobs_dir, *index, env);
  }
  return {};
}

}  // namespace

std::vector<LangKey> collect_pdf_target_languages(const fs::path& job_dir, const jobs::VelmoraJobSummary& summary,
                                                  const LangKey& known, const jobs::StoreTables& tables) {
  std::set<std::string> gathered;
  gathered.insert(summary.target_lang);
  for (const jobs::VelmoraSourceFile& file : summary.source_files) {
    if (file.target_lang) gathered.insert(*file.target_lang);
  }
  if (auto files = jobs::read_translation_files(job_dir, tables)) {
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
  // Each language's key is made once: `known`'s is taken as it is.
  auto key_of = [&known](const std::string& lang) { return lang == known.lang() ? known : LangKey(lang); };
  const LangKey own = key_of(summary.target_lang);
  std::vector<LangKey> languages;
  for (const std::string& lang : gathered) {
    if (unicode::trim(lang).empty()) continue;
    if (lang == own.lang()) {
      languages.push_back(own);
      continue;
    }
    LangKey key = key_of(lang);
    languages.push_back(key.key() == "unknown" ? own : std::move(key));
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

std::expected<void, std::string> sync_pdf_translation_file(const PdfJob& job, const PdfPageTranslationState& state) {
  const std::string_view target_lang = job.lang.lang();
  const PdfPageStateSummary counts = summarize_pdf_page_state(state);
  jobs::ScopedPathLock index_lock = jobs::lock_job_index(*job.store_tables, job.jobs_dir);
  if (auto record = sync_translation_file_record(job.job_dir, target_lang, counts, job.store()); !record) {
    return std::unexpected(std::move(record).error());
  }
  return sync_index_summary(job.jobs_dir, job.job_id, target_lang, counts, job.store());
}

namespace {

// One repair of a located job, each step a method that says what it reads and writes. Holds
// the job's repair lock for its whole life: two repairs of one job (a listing and a run's
// start) would race on the same files.
class PdfJobRepair {
 public:
  PdfJobRepair(const commands::AppHandle& app, const PdfJob& job, std::string_view session_id, bool hand_back)
      : app_(app),
        job_(job),
        session_id_(session_id),
        hand_back_(hand_back),
        lock_(jobs::lock_path_role(*job_.store_tables, jobs::PathLockRole::PdfRepair, job_.job_dir)),
        result_{job_.job_id, false, true, {}} {}

  std::expected<RepairedPdfJob, std::string> execute() {
    VELMORA_TRY_ASSIGN(std::optional<PdfRepairResult> early_result, check_job());
    if (early_result) return RepairedPdfJob{std::move(*early_result), std::nullopt, std::nullopt};
    // Nothing changed since a repair that found the job in order: nothing to do.
    const RepairStamp before = repair_stamp(job_.job_dir, summary_, session_id_);
    if (auto same = result_of_current_stamp(stamps(), job_.job_dir, before)) return handed_back(std::move(*same));
    keep_stamp(stamps(), job_.job_dir, std::nullopt);

    VELMORA_TRY(take_source_facts());
    VELMORA_TRY(repair_job_records());
    languages_ = collect_pdf_target_languages(job_.job_dir, summary_, job_.lang, *job_.store_tables);
    for (const LangKey& lang : languages_) VELMORA_TRY(repair_language(lang));
    VELMORA_TRY(sync_summary());
    VELMORA_TRY(clean_run_scratch());

    // Kept only when nothing was written meanwhile, by this repair or anyone else.
    if (auto now = jobs::read_job_summary(job_.jobs_dir, job_.job_id, job_.store()); now && *now) {
      RepairStamp after = repair_stamp(job_.job_dir, **now, session_id_);
      if (after == before) keep_stamp(stamps(), job_.job_dir, std::pair(std::move(after), result_));
    }
    return handed_back(result_);
  }

 private:
  PdfPagesCache::RepairStamps& stamps() const {
    return app_.states().get(kPdfPagesTablesState).cache().repair_stamps();
  }

  // The outcomes that end a repair before it writes anything: no folder, no index entry, not
  // a PDF, no source.pdf (unless the caller opened it). Reads the job's summary.
  std::expected<std::optional<PdfRepairResult>, std::string> check_job() {
    const std::string_view job_id = job_.job_id;
    if (!is_dir(job_.job_dir)) return early(job_id, false, {"项目目录不存在，只能从列表移除。"});
    VELMORA_TRY_ASSIGN(auto found, jobs::read_job_summary(job_.jobs_dir, job_id, job_.store()));
    if (!found) return early(job_id, false, {"项目索引不存在。"});
    summary_ = std::move(*found);
    if (summary_.format != "pdf") return early(job_id, true, {});
    // An opened source has been checked and counted by the caller.
    if (job_.source_opened()) return std::nullopt;
    // A link there is not the job's source: it may lead anywhere (the source is sent to the server).
    const auto checked_source = jobs::job_file_path(job_.job_dir, "source.pdf");
    if (!checked_source) return early(job_id, false, {"项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。"});
    job_.source_pdf = *checked_source;
    if (!is_existing_regular_file(*checked_source)) {
      if (auto lost = copy_source_again(); !lost) {
        return early(job_id, false, {"项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。", std::move(lost).error()});
      }
    }
    return std::nullopt;
  }

  // The page count and fingerprint: the caller's when it opened the source, else taken here
  // (again only when the file changed since they were last taken). A damaged copy is taken
  // again from the file the job was imported from, when that is still the same file.
  std::expected<void, std::string> take_source_facts() {
    if (job_.source_opened()) return {};
    auto facts = pdf_source_facts(app_, job_.source_pdf);
    // An encrypted copy reads whole: not a damage a fresh copy would mend.
    const bool whole = !facts && facts.error() == pdf_job_error_message(PdfJobError::encrypted());
    if (!facts && !whole && !copy_is_as_imported()) {
      VELMORA_TRY(copy_source_again());
      facts = pdf_source_facts(app_, job_.source_pdf);
    }
    if (!facts) return std::unexpected(std::move(facts).error());
    job_.page_count = facts->page_count;
    job_.source_fingerprint = std::move(facts->fingerprint);
    return {};
  }

  // The copy still has the fingerprint recorded at import: what failed is not the copy.
  bool copy_is_as_imported() const {
    auto stored = load_pdf_source_metadata(job_.job_dir);
    if (!stored || !*stored) return false;
    auto now = build_pdf_source_metadata(job_.source_pdf, 0, {}, std::nullopt, std::nullopt, job_.env());
    return now && now->source_fingerprint == (*stored)->source_fingerprint;
  }

  // source.pdf missing or unreadable: copied again from its original path when the file there
  // has the fingerprint recorded at import; else the message says what is lost.
  std::expected<void, std::string> copy_source_again() {
    const std::string lost = "项目里的 source.pdf 已丢失或损坏，";
    const std::string pages_stay = "已翻译的页面文件仍在项目目录中，但无法再打开或导出这份 PDF。请重新导入原 PDF。";
    auto stored = load_pdf_source_metadata(job_.job_dir);
    const std::optional<std::string> original =
        stored && *stored && (*stored)->original_path ? (*stored)->original_path : summary_.source_path;
    if (!stored || !*stored || !original || original->empty()) {
      return std::unexpected(lost + "项目记录里没有可核对的原文件，" + pages_stay);
    }
    const fs::path from(*original);
    if (!is_existing_regular_file(from))
      return std::unexpected(lost + "原文件 " + *original + " 已不在，" + pages_stay);
    auto now = build_pdf_source_metadata(from, 0, {}, std::nullopt, std::nullopt, job_.env());
    if (!now || now->source_fingerprint != (*stored)->source_fingerprint) {
      return std::unexpected(lost + "原文件 " + *original + " 已改动，与导入时不同，" + pages_stay);
    }
    const jobs::StoreEnvironment env = job_.store();
    jobs::ScopedPathLock job_lock = jobs::lock_job_folder(env.tables, job_.job_dir);
    if (auto copied = job_.env().replace_file_with_copy(job_.source_pdf, from); !copied) {
      return std::unexpected(lost + "从原文件 " + *original + " 重新复制失败: " + copied.error().cause);
    }
    result_.repaired = true;
    result_.warnings.push_back("source.pdf 已丢失或损坏，已从原文件 " + *original + " 重新复制。");
    return {};
  }

  // segments.json and document.json when missing, pdf_source.json when out of step with the
  // source and the summary.
  std::expected<void, std::string> repair_job_records() {
    const fs::path& job_dir = job_.job_dir;
    const jobs::StoreEnvironment env = job_.store();
    jobs::ScopedPathLock job_lock = jobs::lock_job_folder(env.tables, job_dir);
    const fs::path segments = job_dir / std::string(jobs::kSegmentsFileName);
    if (!is_existing_regular_file(segments)) {
      VELMORA_TRY(jobs::write_segments_json(segments, {}, env));
      result_.repaired = true;
    }
    const fs::path document = job_dir / std::string(jobs::kDocumentFileName);
    if (!is_existing_regular_file(document)) {
      VELMORA_TRY(jobs::write_document_json(document, rebuild_pdf_document(summary_), env));
      result_.warnings.push_back("document.json 缺失，已从索引和 source.pdf 重建 PDF 文档记录。");
      result_.repaired = true;
    }
    PdfSourceMetadata fresh;
    fresh.page_count = job_.page_count;
    fresh.source_fingerprint = job_.source_fingerprint;
    fresh.filename = summary_.filename;
    fresh.original_path = summary_.source_path;
    fresh.imported_at = summary_.created_at;
    fresh.updated_at = env.env().unix_ms_text();
    VELMORA_TRY_ASSIGN(const auto stored, load_pdf_source_metadata(job_dir));
    if (!stored || !source_record_matches(*stored, fresh)) {
      VELMORA_TRY(save_pdf_source_metadata(job_dir, fresh, env.env()));
      result_.repaired = true;
    }
    return {};
  }

  // One language: its run record recovered, its page state loaded, migrated and saved (only
  // when it differs from the file), its translation file record synced.
  std::expected<void, std::string> repair_language(const LangKey& lang) {
    const fs::path& job_dir = job_.job_dir;
    const jobs::StoreEnvironment store = job_.store();
    const platform::Environment& env = store.env();
    VELMORA_TRY_ASSIGN(const auto run, load_pdf_run_recovering(job_dir, lang, session_id_, env));
    if (run) {
      if (run->state == RunState::Paused) result_.repaired = true;
      if (pdf_run_is_active(*run) && run->owner_session_id == session_id_) live_runs_.insert(run->run_id);
    }
    PdfPageTranslationState state;
    {
      auto lock = lock_page_state(store.tables, job_dir, lang);
      VELMORA_TRY_ASSIGN(state, load_pdf_page_state(job_dir, job_.page_count, lang, env));
      const bool migrating = artifact_migration_needed(job_dir, lang);
      if (migrating) {
        VELMORA_TRY_ASSIGN(const bool migrated, migrate_translated_page_artifacts(lock, job_dir, state, lang, store));
        if (migrated) result_.repaired = true;
      }
      // Written only when it differs from the file: a repair of a job in order writes nothing.
      VELMORA_TRY(save_pdf_page_state_if_changed(job_dir, lang, state, env));
      if (migrating) record_artifact_migration(job_dir, lang, env);
    }
    const PdfPageStateSummary counts = summarize_pdf_page_state(state);
    counts_by_language_.insert_or_assign(lang.lang(), counts);
    {
      jobs::ScopedPathLock index_lock = jobs::lock_job_index(store.tables, job_.jobs_dir);
      VELMORA_TRY_ASSIGN(const bool written, sync_translation_file_record(job_dir, lang.lang(), counts, store));
      records_changed_ = records_changed_ || written;
    }
    if (hand_back_ && lang.lang() == job_.lang.lang()) state_ = std::move(state);
    return {};
  }

  // The index summary follows its own language when the job has it, else the last one: taking
  // the last language every time would move a job in several languages back and forth.
  std::expected<void, std::string> sync_summary() {
    if (!records_changed_ || languages_.empty()) return {};
    auto own = counts_by_language_.find(summary_.target_lang);
    const auto& [lang, counts] =
        own != counts_by_language_.end() ? *own : *counts_by_language_.find(languages_.back().lang());
    return sync_index_summary(job_.jobs_dir, job_.job_id, lang, counts, job_.store());
  }

  // Empties .tmp/pdf-runs but for the runs of this session that are live.
  std::expected<void, std::string> clean_run_scratch() {
    // A run of this process that started while the languages were handled has saved its record
    // by the time its folder can be seen.
    auto live_now = [this] {
      LiveRunIds ids;
      for (const LangKey& lang : languages_) {
        auto run = load_pdf_run(job_.job_dir, lang);
        if (run && *run && pdf_run_is_active(**run) && (*run)->owner_session_id == session_id_)
          ids.insert((*run)->run_id);
      }
      return ids;
    };
    VELMORA_TRY_ASSIGN(const bool cleaned,
                       cleanup_pdf_run_temp_dirs(job_.job_dir, live_runs_, job_.env(),
                                                 app_.states().get(kPdfPagesTablesState), live_now));
    if (cleaned) result_.repaired = true;
    return {};
  }

  // With what a caller that goes on with the job asked for: the bundle as the repair left it.
  RepairedPdfJob handed_back(PdfRepairResult result) {
    RepairedPdfJob out{std::move(result), std::move(state_), std::nullopt};
    if (hand_back_) {
      if (auto bundle = jobs::load_job_bundle(job_.jobs_dir, job_.job_id, job_.store()))
        out.bundle = std::move(*bundle);
    }
    return out;
  }

  static std::optional<PdfRepairResult> early(std::string_view job_id, bool recoverable,
                                              std::vector<std::string> warnings) {
    return PdfRepairResult{std::string(job_id), false, recoverable, std::move(warnings)};
  }

  const commands::AppHandle& app_;
  PdfJob job_;
  const std::string_view session_id_;
  const bool hand_back_;
  jobs::ScopedPathLock lock_;
  PdfRepairResult result_;

  // Set by check_job().
  jobs::VelmoraJobSummary summary_;
  // Kept by the languages.
  std::vector<LangKey> languages_;
  LiveRunIds live_runs_;
  std::map<std::string, PdfPageStateSummary> counts_by_language_;
  bool records_changed_ = false;
  std::optional<PdfPageTranslationState> state_;
};

}  // namespace

std::expected<PdfRepairResult, std::string> repair_velmora_pdf_job(const commands::AppHandle& app,
                                                                   std::string_view job_id,
                                                                   std::string_view session_id) {
  VELMORA_TRY_ASSIGN(const PdfJob job, locate_pdf_job(app, job_id, ""));
  VELMORA_TRY_ASSIGN(RepairedPdfJob repaired, PdfJobRepair(app, job, session_id, false).execute());
  return std::move(repaired.result);
}

std::expected<RepairedPdfJob, std::string> repair_located_pdf_job(const commands::AppHandle& app, const PdfJob& job,
                                                                  std::string_view session_id) {
  return PdfJobRepair(app, job, session_id, true).execute();
}

void resume_page_compressions(const commands::AppHandle& app) {
  std::call_once(app.states().get(kPdfPagesTablesState).compressions_resumed(), [&app] {
    auto jobs_dir = jobs::resolve_jobs_dir(app);
    if (!jobs_dir) return;
    const jobs::StoreEnvironment store = jobs::app_store(app);
    auto index = jobs::read_job_index(*jobs_dir, store);
    if (!index) return;
    for (const jobs::VelmoraJobSummary& summary : index->jobs) {
      if (summary.format != "pdf") continue;
      auto job = locate_pdf_job(*jobs_dir, summary.id, summary.target_lang, store);
      if (!job) continue;
      auto source = load_pdf_source_metadata(job->job_dir);
      if (!source || !*source) continue;
      for (const LangKey& lang : collect_pdf_target_languages(job->job_dir, summary, job->lang, store.tables)) {
        compress_page_artifacts(app, summary.id, lang.lang(), (*source)->page_count, std::nullopt);
      }
    }
  });
}

}  // namespace velmora::pdf_pages
