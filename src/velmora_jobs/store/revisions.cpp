/*
 * Builds and stores snapshots of one source file's translations, and keeps a segment's outgoing
 * translation as a history entry. create_translation_revision drives the snapshot path: it loads
 * the job's records under the index and job locks and hands them to build_translation_revision,
 * which works in memory alone. The revision list and the index are written only when that yields a
 * revision. push_history_entry stands apart and changes only the segment it is given.
 */
#include "velmora_jobs/store/revisions.h"

#include "platform/unicode.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

std::expected<RevisionReason, std::string> parse_revision_reason(std::string_view text) {
  if (text == kReasonFileRetranslation) return RevisionReason::FileRetranslation;
  if (text == kReasonSelectionRetranslation) return RevisionReason::SelectionRetranslation;
  if (text == kReasonLanguageChange) return RevisionReason::LanguageChange;
  return std::unexpected(std::string("历史版本原因不支持。"));
}

std::string_view revision_reason_text(RevisionReason reason) {
  switch (reason) {
    case RevisionReason::FileRetranslation: return kReasonFileRetranslation;
    case RevisionReason::SelectionRetranslation: return kReasonSelectionRetranslation;
    case RevisionReason::LanguageChange: return kReasonLanguageChange;
  }
  // Reached only by a value outside the three enumerators, such as a cast integer; without it such
  // a value would run off the end of the function.
  return kReasonFileRetranslation;
}

json::StringMap collect_segment_translations(std::span<const Segment> segments, std::string_view file_id) {
  return revision_segment_translations(file_id, segments);
}

std::expected<std::optional<TranslationRevision>, std::string> build_translation_revision(
    std::string_view job_id, std::string_view file_id, RevisionReason reason,
    std::optional<std::vector<std::string>> scope_block_ids, const VelmoraDocument& document,
    std::span<const Segment> segments, const StoreEnvironment& env) {
  // Kept in a local because `file` points into it until the languages are read below.
  std::vector<VelmoraSourceFile> files = default_source_files(document);
  const VelmoraSourceFile* file = nullptr;
  for (const VelmoraSourceFile& f : files) {
    if (f.id == file_id) {
      file = &f;
      break;
    }
  }
  if (file == nullptr) return std::unexpected(std::string("当前文件不存在，无法保存历史版本。"));
  json::StringMap snapshot = collect_segment_translations(segments, file_id);
  // Success without a value, not an error: the caller then skips its writes but still answers the
  // job.
  if (snapshot.empty()) return std::optional<TranslationRevision>{};
  // One clock reading serves both the id and created_at, so the two agree; the id is built before
  // the text is moved away.
  std::string created_at = env.env().unix_ms_text();
  std::string_view reason_text = revision_reason_text(reason);
  TranslationRevision revision;
  revision.id = revision_id(file_id, reason_text, created_at);
  revision.job_id = std::string(job_id);
  revision.file_id = std::string(file_id);
  revision.created_at = std::move(created_at);
  // The file's own languages win over the document's: with a document target of "en", a file set
  // to "ja" records "ja" and a file without a target records "en".
  revision.source_lang = file->source_lang ? file->source_lang : document.source_lang;
  revision.target_lang = file->target_lang ? *file->target_lang : document.target_lang;
  revision.reason = std::string(reason_text);
  revision.scope_block_ids = std::move(scope_block_ids);
  revision.segment_translations = std::move(snapshot);
  return std::optional<TranslationRevision>(std::move(revision));
}

std::expected<VelmoraJobBundle, std::string> create_translation_revision(
    const std::filesystem::path& jobs_dir, std::string_view job_id, std::string_view file_id,
    std::string_view reason_text, std::optional<std::vector<std::string>> scope_block_ids,
    const StoreEnvironment& env) {
  // An unknown reason or a job id that does not resolve ends the call before any lock is taken.
  VELMORA_TRY_ASSIGN(RevisionReason reason, parse_revision_reason(reason_text));
  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));

  // Index lock first, job lock second, as in save_segments and rename_job; taking them the other
  // way round in one place could deadlock two calls. Both are held until return.
  ScopedPathLock index_lock = lock_job_index(env.tables, jobs_dir);
  VELMORA_TRY_ASSIGN(VelmoraJobIndex index, read_job_index(jobs_dir, env));
  const VelmoraJobSummary* stored = nullptr;
  for (const VelmoraJobSummary& s : index.jobs) {
    if (s.id == job_id) {
      stored = &s;
      break;
    }
  }
  if (stored == nullptr) return std::unexpected(std::string("项目索引不存在，无法保存历史版本。"));
  // A copy, so the recount below leaves the index entry alone unless a revision is really made.
  VelmoraJobSummary summary = *stored;

  ScopedPathLock job_lock = lock_job_folder(env.tables, job_dir);
  VELMORA_TRY_ASSIGN(VelmoraDocument document, read_document_json(job_dir / kDocumentFileName));
  ensure_default_source_file(document);
  VELMORA_TRY_ASSIGN(std::vector<Segment> segments, read_segments_json(job_dir / kSegmentsFileName, env.tables));
  refresh_source_file_stats(document, segments);
  // Recounted whether or not a revision follows, so the answered bundle always carries counts that
  // match its segments.
  recount_job_summary(summary, segments);
  refresh_summary_source_files(summary, document);
  VELMORA_TRY_ASSIGN(std::vector<TranslationRevision> revisions, read_translation_revisions(job_dir));
  VELMORA_TRY_ASSIGN(auto translation_files, load_translation_files(job_dir, document, segments, env));
  VELMORA_TRY_ASSIGN(auto revision, build_translation_revision(job_id, file_id, reason, std::move(scope_block_ids),
                                                               document, segments, env));
  // Tests the optional inside the result; errors have already returned. Appending at the end keeps
  // the list oldest first. The revisions go to disk before the index, so a failed index write
  // returns an error with the new revision already stored.
  if (revision) {
    revisions.push_back(std::move(*revision));
    VELMORA_TRY(write_translation_revisions(job_dir, revisions, env.env()));
    upsert_job_summary(index, summary);
    VELMORA_TRY(write_job_index(jobs_dir, index, env));
  }
  return VelmoraJobBundle{kSchemaVersion,      std::move(summary),           std::move(document),
                          std::move(segments), std::move(translation_files), std::move(revisions)};
}

void push_history_entry(Segment& segment, std::optional<std::string> run_id, const platform::Environment& env) {
  if (!segment.translated_text || unicode::is_blank(*segment.translated_text)) return;
  std::string created_at = env.unix_ms_text();
  TranslationHistoryEntry entry;
  // Segment "s1" at millisecond 1700000000000 gets "s1-history-1700000000000".
  entry.id = segment.id + "-history-" + created_at;
  entry.run_id = std::move(run_id);
  entry.translated_text = std::string(unicode::trim(*segment.translated_text));
  entry.created_at = std::move(created_at);
  // Read from the segment as it stands now, so a caller that switches languages or clears the
  // translation has to push the entry first.
  entry.source_lang = segment.source_lang;
  entry.target_lang = segment.target_lang;
  entry.reason = std::string(kHistoryReasonLanguageChange);
  segment.translation_history.push_back(std::move(entry));
}

}  // namespace velmora::jobs
