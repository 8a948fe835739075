#include "velmora_jobs/store/record_files.h"

#include "platform/json/writer.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

// The file text is checked as UTF-8 once, by read_json_text; the records' own deserialize_*
// entry points check it again, which doubles the cost of every listing.
template <class T>
std::expected<T, std::string> parse_checked(std::string_view text) {
  return json::read_text<T>(text);
}

template <class T, class Parse>
std::expected<T, std::string> read_or_default(const fs::path& path, Parse&& parse, T fallback) {
  if (!path_exists(path)) return fallback;
  return read_json_file(path, std::forward<Parse>(parse));
}

}  // namespace

std::expected<VelmoraJobIndex, std::string> read_job_index(const fs::path& jobs_dir) {
  return read_or_default(jobs_dir / kIndexFileName, parse_checked<VelmoraJobIndex>,
                         VelmoraJobIndex{});
}

Done write_job_index(const fs::path& jobs_dir, const VelmoraJobIndex& index) {
  return write_json_atomic(jobs_dir / kIndexFileName, [&](std::string& out) { serialize_job_index(out, index); });
}

std::expected<std::vector<DeleteCleanupTask>, std::string> read_cleanup_tasks_json(const fs::path& path) {
  return read_json_file(path, parse_checked<std::vector<DeleteCleanupTask>>);
}

Done write_cleanup_tasks_json(const fs::path& path, std::span<const DeleteCleanupTask> tasks) {
  return write_json_atomic(path, [&](std::string& out) { serialize_cleanup_tasks(out, tasks); });
}

std::expected<VelmoraDocument, std::string> read_document_json(const fs::path& path) {
  return read_json_file(path, parse_checked<VelmoraDocument>);
}

Done write_document_json(const fs::path& path, const VelmoraDocument& document) {
  return write_json_atomic(path, [&](std::string& out) { serialize_document(out, document, json::Style::Pretty); });
}

std::expected<std::vector<Segment>, std::string> read_segments_json(const fs::path& path) {
  return read_json_file(path, parse_checked<std::vector<Segment>>);
}

Done write_segments_json(const fs::path& path, std::span<const Segment> segments) {
  return write_json_atomic(path,
                           [&](std::string& out) { serialize_segments(out, segments, json::Style::Pretty); });
}

std::expected<std::vector<VelmoraTranslationFile>, std::string> read_translation_files(const fs::path& job_dir) {
  return read_or_default(job_dir / kTranslationFilesFileName,
                         parse_checked<std::vector<VelmoraTranslationFile>>,
                         std::vector<VelmoraTranslationFile>{});
}

Done write_translation_files(const fs::path& job_dir, std::span<const VelmoraTranslationFile> files) {
  return write_json_atomic(job_dir / kTranslationFilesFileName, [&](std::string& out) {
    serialize_translation_files(out, files, json::Style::Pretty);
  });
}

std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments_json(const fs::path& path) {
  return read_json_file(path, parse_checked<std::vector<TranslationSegment>>);
}

Done write_translation_segments_json(const fs::path& path, std::span<const TranslationSegment> segments) {
  return write_json_atomic(
      path, [&](std::string& out) { serialize_translation_segments(out, segments, json::Style::Pretty); });
}

std::expected<std::vector<TranslationRevision>, std::string> read_translation_revisions(const fs::path& job_dir) {
  return read_or_default(job_dir / kRevisionsFileName, parse_checked<std::vector<TranslationRevision>>,
                         std::vector<TranslationRevision>{});
}

Done write_translation_revisions(const fs::path& job_dir, std::span<const TranslationRevision> revisions) {
  return write_revisions_json(job_dir / kRevisionsFileName, revisions);
}

Done write_revisions_json(const fs::path& path, std::span<const TranslationRevision> revisions) {
  return write_json_atomic(path,
                           [&](std::string& out) { serialize_revisions(out, revisions, json::Style::Pretty); });
}

}  // namespace velmora::jobs
