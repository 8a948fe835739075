#include "velmora_jobs/store/record_files.h"

#include <memory>
#include <mutex>

#include "platform/json/writer.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/index_rebuild.h"
#include "velmora_jobs/store/summary_texts.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/live_runs.h"
#include "velmora_jobs/store/write_generations.h"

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

// Moves the folder's write generation on before and after a write, so a listing that looked
// in between never takes the old text for current.
struct WrittenNote {
  explicit WrittenNote(fs::path f) : folder(std::move(f)) { note_written(folder); }
  ~WrittenNote() { note_written(folder); }
  fs::path folder;
};

// The stored list with its journal folded over it (list_journal.h).
template <class T, class Key>
std::expected<std::vector<T>, std::string> fold_journal(const fs::path& file, std::vector<T> list, Key&& key) {
  auto tail = read_journal(journal_path_of(file));
  if (!tail) return std::unexpected(std::move(tail).error());
  fold_journal_lines(list, *tail, parse_checked<std::vector<T>>, std::forward<Key>(key));
  return list;
}

// The index as this process last read or wrote it. A large library's index takes longer to
// parse than any command that reads it has; the file's mark and the folder's write generation
// tell that it is still what the file holds (one program per data folder).
struct IndexCache {
  std::mutex mutex;
  fs::path jobs_dir;
  FileMark mark;
  std::uint64_t generation = 0;
  std::shared_ptr<const VelmoraJobIndex> index;  // GUARDED_BY(mutex)
  bool written = false;  // by this process's writer: the file holds exactly its text
};

IndexCache& index_cache() {
  static IndexCache* cache = new IndexCache;
  return *cache;
}

std::shared_ptr<const VelmoraJobIndex> cached_index(const fs::path& jobs_dir, bool only_written = false) {
  IndexCache& cache = index_cache();
  const FileMark mark = mark_of(jobs_dir / kIndexFileName);
  std::lock_guard lock(cache.mutex);
  if (!cache.index || !mark.present || cache.jobs_dir != jobs_dir || cache.mark != mark ||
      cache.generation != written_generation(jobs_dir) || (only_written && !cache.written)) {
    return nullptr;
  }
  return cache.index;
}

}  // namespace

void remember_job_index(const fs::path& jobs_dir, const FileMark& mark, std::uint64_t generation,
                        std::shared_ptr<const VelmoraJobIndex> index, bool written) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  cache.written = written;
  cache.jobs_dir = jobs_dir;
  cache.mark = mark;
  cache.generation = generation;
  cache.index = std::move(index);
}

namespace {

std::expected<std::shared_ptr<const VelmoraJobIndex>, std::string> shared_job_index(const fs::path& jobs_dir) {
  flush_index_write(jobs_dir);
  if (auto cached = cached_index(jobs_dir)) return cached;
  const fs::path file = jobs_dir / kIndexFileName;
  const FileMark before = mark_of(file);
  const std::uint64_t generation = written_generation(jobs_dir);
  if (!before.present) {
    // No index beside job folders is a lost one: rebuilt from the folders.
    auto rebuilt = recover_job_index(jobs_dir, std::nullopt);
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
    return std::make_shared<const VelmoraJobIndex>(std::move(*rebuilt));
  }
  auto read = read_json_file(file, parse_checked<VelmoraJobIndex>);
  if (!read) {
    // Unreadable or malformed: kept aside and rebuilt from the job folders.
    auto rebuilt = recover_job_index(jobs_dir, read.error());
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
    return std::make_shared<const VelmoraJobIndex>(std::move(*rebuilt));
  }
  auto index = std::make_shared<const VelmoraJobIndex>(std::move(*read));
  // Kept only when nobody replaced the file while it was read.
  if (mark_of(file) == before && written_generation(jobs_dir) == generation) {
    remember_job_index(jobs_dir, before, generation, index, false);
  }
  return index;
}

// Writes the index's pieces, reusing the text of every summary unchanged since the last write.
// Callers hold the index write order (write_index_in_order).
void put_index_pieces(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put) {
  static SummaryTexts* texts = new SummaryTexts(append_indexed_summary_text);
  texts->pass([&](const SummaryTextWriter& append) {
    serialize_job_index_pieces(index, put, std::size_t{1} << 20, append);
  });
}

}  // namespace

void write_job_index_pieces(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put) {
  put_index_pieces(index, put);
}

std::expected<VelmoraJobIndex, std::string> read_job_index(const fs::path& jobs_dir) {
  auto index = shared_job_index(jobs_dir);
  if (!index) return std::unexpected(std::move(index).error());
  return **index;
}

std::expected<std::optional<VelmoraJobSummary>, std::string> read_job_summary(const fs::path& jobs_dir,
                                                                              std::string_view job_id) {
  auto index = shared_job_index(jobs_dir);
  if (!index) return std::unexpected(std::move(index).error());
  for (const VelmoraJobSummary& s : (*index)->jobs) {
    if (s.id == job_id) return s;
  }
  return std::nullopt;
}

std::shared_ptr<const VelmoraJobIndex> job_index_as_written(const fs::path& jobs_dir) {
  return cached_index(jobs_dir, true);
}

std::expected<VelmoraJobIndex, std::string> read_job_index_file(const fs::path& jobs_dir) {
  flush_index_write(jobs_dir);
  return read_or_default(jobs_dir / kIndexFileName, parse_checked<VelmoraJobIndex>, VelmoraJobIndex{});
}

Done write_job_index(const fs::path& jobs_dir, const VelmoraJobIndex& index) {
  auto kept = std::make_shared<const VelmoraJobIndex>(index);
  return write_index_in_order(jobs_dir, [&]() -> Done {
    Done done;
    {
      const WrittenNote note(jobs_dir);
      // In pieces: a large library's index is not built whole in memory first.
      done = write_json_pieces_atomic(jobs_dir / kIndexFileName,
                                      [&](const std::function<void(std::string_view)>& put) { put_index_pieces(index, put); });
    }
    if (done) remember_job_index(jobs_dir, mark_of(jobs_dir / kIndexFileName), written_generation(jobs_dir), kept, true);
    return done;
  });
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
  const WrittenNote note(path.parent_path());
  return write_json_atomic(path, [&](std::string& out) { serialize_document(out, document, json::Style::Pretty); });
}

std::expected<std::vector<Segment>, std::string> read_segments_json(const fs::path& path) {
  auto segments = read_json_file(path, parse_checked<std::vector<Segment>>);
  if (segments && !job_has_live_run(path.parent_path())) settle_interrupted_segments(*segments);
  return segments;
}

Done write_segments_json(const fs::path& path, std::span<const Segment> segments) {
  const WrittenNote note(path.parent_path());
  return write_json_atomic(path,
                           [&](std::string& out) { serialize_segments(out, segments, json::Style::Pretty); });
}

std::expected<std::vector<VelmoraTranslationFile>, std::string> read_translation_files(const fs::path& job_dir) {
  const fs::path file = job_dir / kTranslationFilesFileName;
  if (!path_exists(file)) return std::vector<VelmoraTranslationFile>{};
  auto files = read_json_file(file, parse_checked<std::vector<VelmoraTranslationFile>>);
  if (!files) return files;
  auto folded =
      fold_journal(file, std::move(*files), [](const VelmoraTranslationFile& f) -> const std::string& { return f.id; });
  if (folded) settle_interrupted_records(job_dir, *folded);
  return folded;
}

Done write_translation_files(const fs::path& job_dir, std::span<const VelmoraTranslationFile> files) {
  const WrittenNote note(job_dir);
  const fs::path file = job_dir / kTranslationFilesFileName;
  return write_list_folding_journal(
      file,
      [&] {
        std::string body;
        serialize_translation_files(body, files, json::Style::Compact);
        return body;
      },
      [&] {
        return write_json_atomic(
            file, [&](std::string& out) { serialize_translation_files(out, files, json::Style::Pretty); });
      });
}

Done append_translation_files_change(const fs::path& job_dir, std::span<const VelmoraTranslationFile> changed) {
  const WrittenNote note(job_dir);
  std::string body;
  serialize_translation_files(body, changed, json::Style::Compact);
  auto r = append_journal_line(journal_path_of(job_dir / kTranslationFilesFileName), false, body);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments_json(const fs::path& path) {
  auto segments = read_json_file(path, parse_checked<std::vector<TranslationSegment>>);
  if (!segments) return segments;
  auto folded = fold_journal(path, std::move(*segments),
                             [](const TranslationSegment& s) -> const std::string& { return s.source_segment_id; });
  // translations/<id>.json: the job folder is two levels up.
  if (folded && !has_live_run(path.parent_path().parent_path(), path.stem().string())) {
    settle_interrupted_entries(*folded);
  }
  return folded;
}

Done write_translation_segments_json(const fs::path& path, std::span<const TranslationSegment> segments) {
  const WrittenNote note(path.parent_path().parent_path());
  return write_list_folding_journal(
      path,
      [&] {
        std::string body;
        serialize_translation_segments(body, segments, json::Style::Compact);
        return body;
      },
      [&] {
        return write_json_atomic(
            path, [&](std::string& out) { serialize_translation_segments(out, segments, json::Style::Pretty); });
      });
}

Done append_translation_segments_change(const fs::path& path, std::span<const TranslationSegment> changed) {
  const WrittenNote note(path.parent_path().parent_path());
  std::string body;
  serialize_translation_segments(body, changed, json::Style::Compact);
  auto r = append_journal_line(journal_path_of(path), false, body);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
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
