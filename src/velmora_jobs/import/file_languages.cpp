#include "velmora_jobs/import/file_languages.h"

#include <algorithm>

#include "platform/unicode.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_index.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/revisions.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace {

bool belongs_to(const std::optional<std::string>& file_id, std::string_view id) {
  return (file_id ? std::string_view(*file_id) : kDefaultFileId) == id;
}

}  // namespace

void sync_document_languages(VelmoraDocument& document) {
  const std::vector<VelmoraSourceFile> files = default_source_files(document);
  if (files.empty()) return;
  auto effective_source = [&](const VelmoraSourceFile& f) { return f.source_lang ? f.source_lang : document.source_lang; };
  auto effective_target = [&](const VelmoraSourceFile& f) { return f.target_lang.value_or(document.target_lang); };
  const std::optional<std::string> source = effective_source(files.front());
  if (std::all_of(files.begin(), files.end(), [&](const auto& f) { return effective_source(f) == source; })) {
    document.source_lang = source;
  }
  const std::string target = effective_target(files.front());
  if (std::all_of(files.begin(), files.end(), [&](const auto& f) { return effective_target(f) == target; })) {
    document.target_lang = target;
  }
}

std::expected<VelmoraJobBundle, std::string> set_job_file_languages(const app::AppHandle& app,
                                                                    std::string_view job_id,
                                                                    std::string_view file_id,
                                                                    std::optional<std::string_view> source_lang,
                                                                    std::string_view target_lang) {
  std::optional<std::string> new_source;
  if (source_lang) {
    std::string_view trimmed = unicode::trim(*source_lang);
    if (!trimmed.empty() && trimmed != "auto") new_source = std::string(trimmed);
  }
  auto new_target = normalize_target_language(target_lang);
  if (!new_target) return std::unexpected(std::move(new_target).error());

  auto jobs_dir = resolve_jobs_dir(app);
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  auto job_dir = resolve_job_dir(*jobs_dir, job_id);
  if (!job_dir) return std::unexpected(std::move(job_dir).error());
  ScopedPathLock index_lock = lock_job_index(*jobs_dir);
  ScopedPathLock job_lock = lock_job_folder(*job_dir);

  auto index = read_job_index(*jobs_dir);
  if (!index) return std::unexpected(std::move(index).error());
  auto document = read_document_json(*job_dir / kDocumentFileName);
  if (!document) return std::unexpected(std::move(document).error());
  if (document->files.empty()) document->files = default_source_files(*document);
  auto segments = read_segments_json(*job_dir / kSegmentsFileName);
  if (!segments) return std::unexpected(std::move(segments).error());
  auto revisions = read_translation_revisions(*job_dir);
  if (!revisions) return std::unexpected(std::move(revisions).error());

  auto found = std::find_if(index->jobs.begin(), index->jobs.end(),
                            [&](const VelmoraJobSummary& s) { return s.id == job_id; });
  if (found == index->jobs.end()) return std::unexpected(std::string("项目索引不存在，无法保存语言设置。"));
  VelmoraJobSummary summary = *found;
  auto file = std::find_if(document->files.begin(), document->files.end(),
                           [&](const VelmoraSourceFile& f) { return f.id == file_id; });
  if (file == document->files.end()) return std::unexpected(std::string("当前文件不存在，无法保存语言设置。"));

  const std::optional<std::string> old_source = file->source_lang ? file->source_lang : document->source_lang;
  const std::string old_target = file->target_lang.value_or(document->target_lang);
  const bool changed = old_source != new_source || old_target != *new_target;

  if (changed) {
    auto revision = build_translation_revision(job_id, file_id, RevisionReason::LanguageChange, std::nullopt,
                                               *document, *segments);
    if (!revision) return std::unexpected(std::move(revision).error());
    if (*revision) revisions->push_back(std::move(**revision));
  }

  file->source_lang = new_source;
  file->target_lang = *new_target;
  if (document->files.size() == 1) {
    document->source_lang = new_source;
    document->target_lang = *new_target;
  }
  sync_document_languages(*document);
  summary.target_lang = document->target_lang;

  const std::string run_id = "run-" + now_millis_string();
  for (Segment& segment : *segments) {
    if (!belongs_to(segment.file_id, file_id)) continue;
    if (changed) push_history_entry(segment, run_id);
    segment.source_lang = new_source;
    segment.target_lang = *new_target;
    if (changed) {
      segment.translated_text.reset();
      segment.error.reset();
      if (segment.status != kStatusSkipped) segment.status = std::string(kStatusPending);
    }
  }
  if (changed) {
    for (VelmoraBlock& block : document->blocks) {
      if (!belongs_to(block.file_id, file_id) || !block.should_translate) continue;
      block.translated_text.reset();
      block.status = std::string(kStatusPending);
    }
  }

  refresh_source_file_stats(*document, *segments);
  recount_job_summary(summary, *segments);
  refresh_summary_source_files(summary, *document);
  summary.updated_at = now_millis_string();
  summary.last_error.reset();

  if (auto r = write_document_json(*job_dir / kDocumentFileName, *document); !r) return std::unexpected(r.error());
  if (auto r = write_segments_json(*job_dir / kSegmentsFileName, *segments); !r) return std::unexpected(r.error());
  if (auto r = write_translation_revisions(*job_dir, *revisions); !r) return std::unexpected(r.error());
  auto translation_files = load_translation_files(*job_dir, *document, *segments);
  if (!translation_files) return std::unexpected(std::move(translation_files).error());
  upsert_job_summary(*index, summary);
  if (auto r = write_job_index(*jobs_dir, *index); !r) return std::unexpected(r.error());

  VelmoraJobBundle bundle;
  bundle.job = std::move(summary);
  bundle.document = std::move(*document);
  bundle.segments = std::move(*segments);
  bundle.translation_files = std::move(*translation_files);
  bundle.translation_revisions = std::move(*revisions);
  return bundle;
}

}  // namespace velmora::jobs
