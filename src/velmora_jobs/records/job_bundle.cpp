/*
 * Puts together the records returned by job commands and writes them as compact JSON. The builders
 * take their arguments by value and move them into the result, so a caller that moves its lists in
 * avoids copying them.
 */
#include "velmora_jobs/records/job_bundle.h"

namespace velmora::jobs {

VelmoraJobBundle make_job_bundle(VelmoraJobSummary job, VelmoraDocument document, std::vector<Segment> segments,
                                 std::vector<VelmoraTranslationFile> translation_files,
                                 std::vector<TranslationRevision> translation_revisions) {
  // The values fill the members in declaration order, so reordering the struct means reordering
  // this list. The version is the constant, not the one carried by the job or the document.
  return {kSchemaVersion,
          std::move(job),
          std::move(document),
          std::move(segments),
          std::move(translation_files),
          std::move(translation_revisions)};
}

DeleteJobFileResult file_deleted_result(std::vector<VelmoraJobSummary> jobs, VelmoraJobBundle bundle) {
  return {false, std::move(jobs), std::move(bundle), std::string(kFileDeletedMessage)};
}

DeleteJobFileResult whole_job_deleted_result(std::vector<VelmoraJobSummary> jobs) {
  // The flag and the absent bundle go together: true comes with no bundle, false with one.
  return {true, std::move(jobs), std::nullopt, std::string(kWholeJobDeletedMessage)};
}

void serialize_job_bundle(std::string& out, const VelmoraJobBundle& bundle) {
  json::append_text(out, bundle, json::Style::Compact);
}

void serialize_job_bundle(json::Writer& writer, const VelmoraJobBundle& bundle) { json::write(writer, bundle); }

void serialize_translation_file_bundle(std::string& out, const TranslationFileBundle& bundle) {
  json::append_text(out, bundle, json::Style::Compact);
}

void serialize_delete_job_file_result(std::string& out, const DeleteJobFileResult& result) {
  json::append_text(out, result, json::Style::Compact);
}

}  // namespace velmora::jobs
