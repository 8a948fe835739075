/*
 * Changes the languages of one source file and brings the rest of the job into line. The request
 * is normalized before the job is opened, then compared with the languages in effect for the file.
 * On a real change the old translations go into a revision and the segment histories before they
 * are cleared, and this order must be kept or they would be lost. Document languages, statistics
 * and summary are then derived again, and the records are written with the job index last.
 */
#include "velmora_jobs/import/file_languages.h"

#include <algorithm>

#include "platform/try.h"
#include "platform/unicode.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_opening.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/revisions.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace {

// A missing file id stands for the default file, so records without one match kDefaultFileId.
bool belongs_to(const std::optional<std::string>& file_id, std::string_view id) {
  return (file_id ? std::string_view(*file_id) : kDefaultFileId) == id;
}

}  // namespace

void sync_document_languages(VelmoraDocument& document) {
  const std::vector<VelmoraSourceFile> files = default_source_files(document);
  if (files.empty()) return;
  // A file without a language of its own uses the document's. With the document at "en", files set
  // to "en" and to nothing agree on "en"; files set to "en" and "fr" do not, and the document
  // keeps its value.
  auto effective_source = [&](const VelmoraSourceFile& f) {
    return f.source_lang ? f.source_lang : document.source_lang;
  };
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

std::expected<VelmoraJobBundle, std::string> set_job_file_languages(const std::filesystem::path& jobs_dir,
                                                                    std::string_view job_id, std::string_view file_id,
                                                                    std::optional<std::string_view> source_lang,
                                                                    std::string_view target_lang,
                                                                    const StoreEnvironment& env) {
  // No value, a blank one and "auto" all leave this empty, which means that no source language is
  // fixed.
  std::optional<std::string> new_source;
  if (source_lang) {
    std::string_view trimmed = unicode::trim(*source_lang);
    if (!trimmed.empty() && trimmed != "auto") new_source = std::string(trimmed);
  }
  // Checked before the job is opened, so a bad target language is refused without taking locks or
  // reading records.
  auto new_target = normalize_target_language(target_lang);
  if (!new_target) return std::unexpected(std::move(new_target).error());

  VELMORA_TRY_ASSIGN(OpenedJob job, open_job_for_change(jobs_dir, job_id, "项目索引不存在，无法保存语言设置。", env));
  const std::filesystem::path& job_dir = job.job_dir;
  VelmoraDocument& document = job.document;
  std::vector<Segment>& segments = job.segments;
  VelmoraJobSummary& summary = job.summary;
  VELMORA_TRY_ASSIGN(std::vector<TranslationRevision> revisions, read_translation_revisions(job_dir));

  auto file = std::find_if(document.files.begin(), document.files.end(),
                           [&](const VelmoraSourceFile& f) { return f.id == file_id; });
  if (file == document.files.end()) return std::unexpected(std::string("当前文件不存在，无法保存语言设置。"));

  // The comparison uses the languages in effect, not the stored fields. If the file inherits "en"
  // from the document and the request names "en" with the same target, nothing has changed and the
  // translations stay.
  const std::optional<std::string> old_source = file->source_lang ? file->source_lang : document.source_lang;
  const std::string old_target = file->target_lang.value_or(document.target_lang);
  const bool changed = old_source != new_source || old_target != *new_target;

  if (changed) {
    // Built while document and segments still hold the old languages and translations. The result
    // has three outcomes: an error, an empty value when there is no revision to keep, or a
    // revision to append.
    auto revision = build_translation_revision(job_id, file_id, RevisionReason::LanguageChange, std::nullopt, document,
                                               segments, env);
    if (!revision) return std::unexpected(std::move(revision).error());
    if (*revision) revisions.push_back(std::move(**revision));
  }

  file->source_lang = new_source;
  file->target_lang = *new_target;
  // Needed when the source is reset to none: the sync below would fall back to the document's old
  // source language and keep it. With one file, the document simply takes the file's pair.
  if (document.files.size() == 1) {
    document.source_lang = new_source;
    document.target_lang = *new_target;
  }
  sync_document_languages(document);
  // Taken after the sync, so with several files that disagree the summary keeps the document's
  // earlier target language.
  summary.target_lang = document.target_lang;

  // One id for the whole change, shared by the history entries of all affected segments.
  const std::string run_id = "run-" + env.env().unix_ms_text();
  for (Segment& segment : segments) {
    if (!belongs_to(segment.file_id, file_id)) continue;
    // Must run before the assignments below, which overwrite the languages and clear the text that
    // the history entry is meant to keep.
    if (changed) push_history_entry(segment, run_id, env.env());
    // Written even when nothing changed in effect, so an inherited language becomes an explicit
    // one on the segments.
    segment.source_lang = new_source;
    segment.target_lang = *new_target;
    if (changed) {
      segment.translated_text.reset();
      segment.error.reset();
      // A skipped segment stays skipped; resetting it to pending would queue text that is not
      // meant to be translated.
      if (segment.status != kStatusSkipped) segment.status = std::string(kStatusPending);
    }
  }
  if (changed) {
    for (VelmoraBlock& block : document.blocks) {
      // Blocks that are not to be translated keep their text and status, as skipped segments keep
      // theirs.
      if (!belongs_to(block.file_id, file_id) || !block.should_translate) continue;
      block.translated_text.reset();
      block.status = std::string(kStatusPending);
    }
  }

  // Recomputed after the reset, so that the counts reflect the segments that are pending again.
  refresh_source_file_stats(document, segments);
  recount_job_summary(summary, segments);
  refresh_summary_source_files(summary, document);
  summary.updated_at = env.env().unix_ms_text();
  summary.last_error.reset();

  VELMORA_TRY(write_document_json(job_dir / kDocumentFileName, document, env));
  VELMORA_TRY(write_segments_json(job_dir / kSegmentsFileName, segments, env));
  VELMORA_TRY(write_translation_revisions(job_dir, revisions, env.env()));
  // The translation files are loaded for the returned bundle; this function does not write them
  // back.
  VELMORA_TRY_ASSIGN(auto translation_files, load_translation_files(job_dir, document, segments, env));
  upsert_job_summary(job.index, summary);
  VELMORA_TRY(write_job_index(jobs_dir, job.index, env));

  return make_job_bundle(std::move(summary), std::move(document), std::move(segments), std::move(translation_files),
                         std::move(revisions));
}

}  // namespace velmora::jobs
