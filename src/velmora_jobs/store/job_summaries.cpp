/*
 * Saves a summary into the shared index and derives the counts it shows. Counts flow from segments
 * or translation files into the document's source files, from there as a copy into the summary,
 * and then into its totals. So refresh_summary_source_files belongs after the source files are
 * counted and before recount_summary_from_files, or the totals come from old figures.
 */
#include "velmora_jobs/store/job_summaries.h"

#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {

std::expected<void, std::string> save_job_summary(const std::filesystem::path& jobs_dir, VelmoraJobSummary summary,
                                                  const StoreEnvironment& env) {
  // Held over both read and write: two savers reading the same index would otherwise each write it
  // back without the other's summary.
  ScopedPathLock lock = lock_job_index(env.tables, jobs_dir);
  auto index = read_job_index(jobs_dir, env);
  if (!index) return std::unexpected(std::move(index).error());
  upsert_job_summary(*index, std::move(summary));
  return write_job_index(jobs_dir, *index, env);
}

void recount_job_summary(VelmoraJobSummary& summary, std::span<const Segment> segments) {
  apply_summary_counts(summary, summary_counts_from_segments(segments));
}

void refresh_source_file_stats(VelmoraDocument& document, std::span<const Segment> segments) {
  for (VelmoraSourceFile& file : document.files) count_source_file_from_segments(file, segments);
}

void apply_translation_files_to_sources(VelmoraDocument& document,
                                        std::span<const VelmoraTranslationFile> translation_files) {
  for (VelmoraSourceFile& file : document.files) {
    // With a document in "de" and a file set to "fr", only a "fr" translation file counts for that
    // file.
    const std::string& language = file.target_lang ? *file.target_lang : document.target_lang;
    for (const VelmoraTranslationFile& translation : translation_files) {
      if (translation.source_file_id == file.id && translation.target_lang == language) {
        count_source_file_from_translation_file(file, translation);
        break;
      }
    }
  }
}

void refresh_summary_source_files(VelmoraJobSummary& summary, const VelmoraDocument& document) {
  summary.source_files = document.files;
  summary.file_count = document.files.size();
}

void recount_summary_from_files(VelmoraJobSummary& summary) {
  // Totalling an empty list would overwrite counts that were set another way, such as by
  // recount_job_summary.
  if (summary.source_files.empty()) return;
  apply_summary_counts(summary, summary_counts_from_source_files(summary.source_files));
}

}  // namespace velmora::jobs
