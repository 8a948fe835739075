/*
 * Removes one source file from a job, first in the records held in memory and then on disk. The
 * job is opened for change, the file's blocks, segments and revisions are dropped, and the rest is
 * renumbered and recounted. On disk the cached source goes first, then the records are rewritten,
 * then the translation files are cleared, and the job index comes last. A job with a single file
 * takes another route and is handed whole to delete_job.
 */
#include "velmora_jobs/import/file_deletion.h"

#include <algorithm>

#include "platform/try.h"
#include "velmora_jobs/segmenter/segmenter.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_opening.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/segments.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

std::expected<DeleteJobFileResult, std::string> delete_job_source_file(const fs::path& jobs_dir,
                                                                       std::string_view job_id,
                                                                       std::string_view file_id,
                                                                       const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(OpenedJob job, open_job_for_change(jobs_dir, job_id, "项目不存在，无法删除文件。", env));
  const fs::path& job_dir = job.job_dir;
  VelmoraDocument& document = job.document;
  std::vector<Segment>& segments = job.segments;
  VelmoraJobSummary& summary = job.summary;
  VELMORA_TRY_ASSIGN(std::vector<TranslationRevision> revisions, read_translation_revisions(job_dir));

  auto position = std::find_if(document.files.begin(), document.files.end(),
                               [&](const VelmoraSourceFile& f) { return f.id == file_id; });
  if (position == document.files.end()) return std::unexpected(std::string("当前文件不存在，无法删除。"));

  // The file was found above, so fewer than two files means that it is the only one.
  if (document.files.size() < 2) {
    // delete_job ends the job's runs and waits for them, then takes both locks itself: a run
    // still in a write may need them, so none may be held meanwhile (it waited out its limit).
    job.job_lock.reset();
    { const ScopedPathLock released = std::move(job.index_lock); }
    VELMORA_TRY_ASSIGN(DeleteJobResult deleted, delete_job(jobs_dir, job_id, env));
    return whole_job_deleted_result(std::move(deleted.jobs));
  }

  // A copy, because erasing the entry invalidates the iterator and the id and relative path are
  // still needed below.
  const VelmoraSourceFile removed = *position;
  document.files.erase(position);
  // A block without a file id counts as part of the default file, so deleting that file takes such
  // blocks along.
  std::erase_if(document.blocks, [&](const VelmoraBlock& b) {
    return (b.file_id ? std::string_view(*b.file_id) : kDefaultFileId) == removed.id;
  });
  std::erase_if(segments, [&](const Segment& s) { return segment_file_id(s) == removed.id; });
  std::erase_if(revisions, [&](const TranslationRevision& r) { return r.file_id == removed.id; });

  // Numbering starts again at 1 over what is left, so it must come after the erasures. The file
  // statistics and job counts follow, because they are taken from the reduced lists.
  std::uint64_t next_block = 1, next_segment = 1;
  renumber_blocks(document.blocks, segments, next_block, next_segment);
  apply_segments_to_blocks(document, segments);
  refresh_source_file_stats(document, segments);
  recount_job_summary(summary, segments);
  refresh_summary_source_files(summary, document);
  summary.updated_at = env.env().unix_ms_text();
  summary.last_error.reset();

  // An unsafe stored path could name a file outside sources/: refused before anything changes
  // (passing over it would drop the file from the records and leave its cached copy behind).
  VELMORA_TRY_ASSIGN(const fs::path relative, safe_relative_path(removed.relative_path));
  const fs::path sources = job_dir / kSourcesDirName;
  const fs::path cached = sources / relative;
  std::error_code ec;
  // symlink_status looks at the entry itself: a link is removed rather than its target, and a
  // dangling link is still found. A copy that is already gone is no error, so the deletion goes
  // on.
  if (fs::exists(fs::symlink_status(cached, ec))) {
    fs::remove(cached, ec);
    if (ec) return std::unexpected("无法删除源文件缓存 " + cached.string() + ": " + ec.message());
  }
  // Runs after the copy is removed, since its folder may have become empty only then.
  VELMORA_TRY(prune_empty_dirs(cached.parent_path(), sources));

  VELMORA_TRY(write_document_json(job_dir / kDocumentFileName, document, env));
  VELMORA_TRY(write_segments_json(job_dir / kSegmentsFileName, segments, env));
  VELMORA_TRY(write_translation_revisions(job_dir, revisions, env.env()));

  // The loaded list can still hold entries of the removed file. Their ids are needed to find the
  // segment files on disk, so those files are deleted first and the entries are erased after the
  // loop.
  VELMORA_TRY_ASSIGN(auto translation_files, load_translation_files(job_dir, document, segments, env));
  for (const VelmoraTranslationFile& tf : translation_files) {
    if (tf.source_file_id != removed.id) continue;
    auto path = translation_segments_path(job_dir, tf.id);
    if (!path) return std::unexpected(std::move(path).error());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*path, ec))) {
      fs::remove(*path, ec);
      if (ec) return std::unexpected("无法删除译文文件缓存: " + ec.message());
    }
  }
  std::erase_if(translation_files, [&](const VelmoraTranslationFile& tf) { return tf.source_file_id == removed.id; });
  VELMORA_TRY(write_translation_files(job_dir, translation_files, env));

  // The index is written last, so a failure in an earlier step leaves the stored index with the
  // job's previous summary.
  upsert_job_summary(job.index, summary);
  VELMORA_TRY(write_job_index(jobs_dir, job.index, env));

  return file_deleted_result(job.index.jobs,
                             make_job_bundle(std::move(summary), std::move(document), std::move(segments),
                                             std::move(translation_files), std::move(revisions)));
}

}  // namespace velmora::jobs
