// job_bundle.h: the records that exist only as command results: VelmoraJobBundle (a whole job),
// TranslationFileBundle (a translation file with its entries) and DeleteJobFileResult. They
// have no readers and are written compact only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/revision.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"

namespace velmora::jobs {

struct VelmoraJobBundle {
  std::uint32_t schema_version = kSchemaVersion;
  VelmoraJobSummary job;
  VelmoraDocument document;
  std::vector<Segment> segments;
  std::vector<VelmoraTranslationFile> translation_files;
  std::vector<TranslationRevision> translation_revisions;

  bool operator==(const VelmoraJobBundle&) const = default;
};

struct TranslationFileBundle {
  VelmoraTranslationFile translation_file;
  std::vector<TranslationSegment> segments;

  bool operator==(const TranslationFileBundle&) const = default;
};

inline constexpr std::string_view kFileDeletedMessage = "文件已删除。";
inline constexpr std::string_view kWholeJobDeletedMessage = "项目只包含一个文件，已删除整个项目。";

struct DeleteJobFileResult {
  bool deleted_job = false;  // true: the only file went, and the whole job with it
  std::vector<VelmoraJobSummary> jobs;
  std::optional<VelmoraJobBundle> bundle;  // none when the whole job was deleted
  std::string message;

  bool operator==(const DeleteJobFileResult&) const = default;
};

// A whole job from its records, at this schema version.
VelmoraJobBundle make_job_bundle(VelmoraJobSummary job, VelmoraDocument document, std::vector<Segment> segments,
                                 std::vector<VelmoraTranslationFile> translation_files,
                                 std::vector<TranslationRevision> translation_revisions);

// The two shapes of the result: the job after one file of several went, or the whole job gone.
DeleteJobFileResult file_deleted_result(std::vector<VelmoraJobSummary> jobs, VelmoraJobBundle bundle);
DeleteJobFileResult whole_job_deleted_result(std::vector<VelmoraJobSummary> jobs);

// Compact writers: appended as a whole text, or at a compact writer's nesting level.
void serialize_job_bundle(std::string& out, const VelmoraJobBundle& bundle);
void serialize_job_bundle(json::Writer& writer, const VelmoraJobBundle& bundle);
void serialize_translation_file_bundle(std::string& out, const TranslationFileBundle& bundle);
void serialize_delete_job_file_result(std::string& out, const DeleteJobFileResult& result);

}  // namespace velmora::jobs

template <>
struct velmora::json::RecordTraits<velmora::jobs::VelmoraJobBundle> {
  using T = velmora::jobs::VelmoraJobBundle;
  static constexpr std::string_view name = "VelmoraJobBundle";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("job", &T::job), required("document", &T::document),
      required("segments", &T::segments), required("translationFiles", &T::translation_files),
      required("translationRevisions", &T::translation_revisions));
};

template <>
struct velmora::json::RecordTraits<velmora::jobs::TranslationFileBundle> {
  using T = velmora::jobs::TranslationFileBundle;
  static constexpr std::string_view name = "TranslationFileBundle";
  static constexpr auto fields =
      std::make_tuple(required("translationFile", &T::translation_file), required("segments", &T::segments));
};

template <>
struct velmora::json::RecordTraits<velmora::jobs::DeleteJobFileResult> {
  using T = velmora::jobs::DeleteJobFileResult;
  static constexpr std::string_view name = "DeleteJobFileResult";
  static constexpr auto fields = std::make_tuple(required("deletedJob", &T::deleted_job), required("jobs", &T::jobs),
                                                 optional("bundle", &T::bundle), required("message", &T::message));
};
