#include "velmora_jobs/store/record_files.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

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
  WrittenNote(const StoreTables& t, fs::path f) : tables(t), folder(std::move(f)) { note_written(tables, folder); }
  ~WrittenNote() { note_written(tables, folder); }
  const StoreTables& tables;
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

std::shared_ptr<const VelmoraJobIndex> cached_index(const StoreTables& tables, const fs::path& jobs_dir,
                                                    bool only_written = false) {
  return tables.listing().kept_index(jobs_dir, only_written);
}

fs::path index_journal_path(const fs::path& jobs_dir) { return journal_path_of(jobs_dir / kIndexFileName); }

// The journal is folded with the same rules as the other lists; the index's order is then
// restored, as every upsert would have.
// False when a line is damaged: the lines after it hold changes nobody can read.
// A file edited by hand may name a job twice: the first summary (the newest) stands, as an
// upsert would have left it.
void drop_repeated_summaries(VelmoraJobIndex& index) {
  std::unordered_set<std::string> seen;
  seen.reserve(index.jobs.size());
  std::erase_if(index.jobs, [&](const VelmoraJobSummary& s) { return !seen.insert(s.id).second; });
}

bool fold_index_lines(VelmoraJobIndex& index, const JournalTail& tail) {
  bool whole = !tail.damaged;
  if (!tail.lines.empty()) {
    whole = fold_journal_lines(index.jobs, tail, parse_checked<std::vector<VelmoraJobSummary>>,
                               [](const VelmoraJobSummary& s) -> const std::string& { return s.id; });
    sort_newest_first(index.jobs);
  }
  drop_repeated_summaries(index);
  return whole;
}

// The file and its journal as they stand. The journal is read first: a fold that replaces the
// file and then drops the journal's front in between leaves the newer file and the whole
// journal, which folds to the same list (its lines are already in the file).
struct IndexOnDisk {
  JournaledMark mark;  // before the reads
  std::uint64_t journal_end = 0;
  std::expected<VelmoraJobIndex, std::string> index;
  bool journal_unreadable = false;  // a read error, not a malformed file: no rebuild for it
};

IndexOnDisk read_index_on_disk(const fs::path& jobs_dir) {
  const fs::path file = jobs_dir / kIndexFileName;
  IndexOnDisk out{journaled_mark_of(file), 0, VelmoraJobIndex{}};
  auto tail = read_journal(index_journal_path(jobs_dir));
  if (!tail) {
    out.index = std::unexpected(std::move(tail).error());
    out.journal_unreadable = true;
    return out;
  }
  out.journal_end = tail->valid_end;
  if (!out.mark.file.present) return out;
  out.index = read_json_file(file, parse_checked<VelmoraJobIndex>);
  if (out.index && !fold_index_lines(*out.index, *tail)) out.index = std::unexpected(damaged_journal_message(jobs_dir));
  return out;
}

}  // namespace

void remember_job_index(const StoreTables& tables, const fs::path& jobs_dir, const JournaledMark& mark,
                        std::uint64_t generation, std::shared_ptr<const VelmoraJobIndex> index, bool written) {
  tables.listing().keep_index(jobs_dir, mark, generation, std::move(index), written);
}

void note_job_index_moved(const StoreTables& tables, const fs::path& jobs_dir, const JournaledMark& from,
                          const JournaledMark& to, std::uint64_t generation) {
  tables.listing().note_index_moved(jobs_dir, from, to, generation);
}

std::expected<std::shared_ptr<const VelmoraJobIndex>, std::string> read_job_index_shared(const fs::path& jobs_dir,
                                                                                         const StoreEnvironment& env) {
  flush_index_write(env.tables, jobs_dir);
  if (auto cached = cached_index(env.tables, jobs_dir)) return cached;
  const std::uint64_t generation = written_generation(env.tables, jobs_dir);
  IndexOnDisk disk = read_index_on_disk(jobs_dir);
  if (disk.journal_unreadable) return std::unexpected(std::move(disk.index).error());
  if (!disk.mark.file.present) {
    // No index beside job folders is a lost one: rebuilt from the folders.
    auto rebuilt = recover_job_index(jobs_dir, std::nullopt, env);
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
    return std::shared_ptr<const VelmoraJobIndex>(std::make_shared<VelmoraJobIndex>(std::move(*rebuilt)));
  }
  if (!disk.index) {
    // Unreadable or malformed: kept aside and rebuilt from the job folders.
    auto rebuilt = recover_job_index(jobs_dir, disk.index.error(), env);
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
    return std::shared_ptr<const VelmoraJobIndex>(std::make_shared<VelmoraJobIndex>(std::move(*rebuilt)));
  }
  // Not const itself: the listing takes it over and changes it once nobody else holds it.
  std::shared_ptr<const VelmoraJobIndex> index = std::make_shared<VelmoraJobIndex>(std::move(*disk.index));
  // Kept only when nobody replaced the file or appended to the journal while they were read.
  if (env.tables.listing().holds_index(jobs_dir, disk.mark, generation)) {
    remember_job_index(env.tables, jobs_dir, disk.mark, generation, index, false);
  }
  return index;
}

namespace {

// Writes the index's pieces, reusing the text of every summary unchanged since the last write.
// Callers hold the index write order (write_index_in_order).
void put_index_pieces(const StoreTables& tables, const VelmoraJobIndex& index,
                      const std::function<void(std::string_view)>& put) {
  tables.listing().pass_summary_texts(
      [&](const SummaryTextWriter& append) { serialize_job_index_pieces(index, put, std::size_t{1} << 20, append); });
}

// A journal of this many bytes beside a file of `file_bytes` is folded into it behind the
// command that appended to it.
bool journal_wants_fold(std::uint64_t journal_bytes, std::uint64_t file_bytes) {
  return journal_bytes >= std::max<std::uint64_t>(std::uint64_t{256} << 10, file_bytes / 8);
}

// The change from `now` to `want` as one journal line: the summaries removed ("R") or the ones
// added or changed ("P"), when folding that line over `now` gives exactly `want`, order
// included. None when it takes both kinds, a reorder, or about as many bytes as the file.
std::optional<std::pair<JournalKind, std::string>> index_change_line(const VelmoraJobIndex& now,
                                                                     const VelmoraJobIndex& want,
                                                                     std::uint64_t file_bytes) {
  if (now.schema_version != want.schema_version) return std::nullopt;
  std::unordered_map<std::string_view, const VelmoraJobSummary*> wanted;
  wanted.reserve(want.jobs.size());
  for (const VelmoraJobSummary& s : want.jobs) {
    if (!wanted.emplace(s.id, &s).second) return std::nullopt;  // a repeated id is no upsert's work
  }
  std::unordered_map<std::string_view, const VelmoraJobSummary*> present;
  present.reserve(now.jobs.size());
  std::vector<std::string> removed;
  for (const VelmoraJobSummary& s : now.jobs) {
    if (!present.emplace(s.id, &s).second) return std::nullopt;
    if (!wanted.contains(s.id)) removed.push_back(s.id);
  }
  std::vector<const VelmoraJobSummary*> put;
  for (const VelmoraJobSummary& s : want.jobs) {
    auto it = present.find(s.id);
    if (it == present.end() || !(*it->second == s)) put.push_back(&s);
  }
  if (removed.empty() == put.empty()) return std::nullopt;

  // The order the fold would give, by id and time alone.
  struct Slot {
    std::string_view id, updated_at;
  };
  std::vector<Slot> order;
  order.reserve(now.jobs.size() + put.size());
  std::unordered_set<std::string_view> gone(removed.begin(), removed.end());
  for (const VelmoraJobSummary& s : now.jobs) {
    if (gone.contains(s.id)) continue;
    auto w = wanted.find(s.id);
    order.push_back({s.id, w->second->updated_at});
  }
  for (const VelmoraJobSummary* s : put) {
    if (!present.contains(s->id)) order.push_back({s->id, s->updated_at});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Slot& a, const Slot& b) { return a.updated_at > b.updated_at; });
  if (order.size() != want.jobs.size()) return std::nullopt;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i].id != want.jobs[i].id) return std::nullopt;
  }

  if (!removed.empty()) return std::pair{JournalKind::Remove, removal_body(removed)};
  std::string body = "[";
  for (const VelmoraJobSummary* s : put) {
    if (body.size() > 1) body += ',';
    serialize_job_summary(body, *s, json::Style::Compact);
    if (body.size() > std::max<std::uint64_t>(std::uint64_t{64} << 10, file_bytes / 4)) return std::nullopt;
  }
  body += ']';
  return std::pair{JournalKind::Put, std::move(body)};
}

}  // namespace

std::expected<VelmoraJobIndex, std::string> read_job_index(const fs::path& jobs_dir, const StoreEnvironment& env) {
  auto index = read_job_index_shared(jobs_dir, env);
  if (!index) return std::unexpected(std::move(index).error());
  return **index;
}

std::expected<std::optional<VelmoraJobSummary>, std::string> read_job_summary(const fs::path& jobs_dir,
                                                                              std::string_view job_id,
                                                                              const StoreEnvironment& env) {
  auto index = read_job_index_shared(jobs_dir, env);
  if (!index) return std::unexpected(std::move(index).error());
  for (const VelmoraJobSummary& s : (*index)->jobs) {
    if (s.id == job_id) return s;
  }
  return std::nullopt;
}

std::string damaged_journal_message(const fs::path& jobs_dir) {
  return "JSON 文件格式错误 " + index_journal_path(jobs_dir).string() + ": a complete line is not a journal line";
}

std::shared_ptr<const VelmoraJobIndex> job_index_as_written(const StoreTables& tables, const fs::path& jobs_dir) {
  return cached_index(tables, jobs_dir, true);
}

std::expected<VelmoraJobIndex, std::string> read_job_index_file(const fs::path& jobs_dir, const StoreTables& tables) {
  flush_index_write(tables, jobs_dir);
  return read_index_on_disk(jobs_dir).index;
}

bool fold_job_index_journal(VelmoraJobIndex& index, const JournalTail& tail) { return fold_index_lines(index, tail); }

Done write_job_index_whole(const fs::path& jobs_dir, std::shared_ptr<const VelmoraJobIndex> index,
                           const StoreEnvironment& env) {
  const fs::path file = jobs_dir / kIndexFileName;
  Done done;
  {
    const WrittenNote note(env.tables, jobs_dir);
    done = write_list_folding_journal(
        env.tables, file,
        [&] {
          std::string body;
          serialize_job_summaries(body, index->jobs);
          return body;
        },
        [&] {
          // In pieces: a large library's index is not built whole in memory first.
          return write_json_pieces_atomic(
              file,
              [&](const std::function<void(std::string_view)>& put) { put_index_pieces(env.tables, *index, put); },
              env.env());
        });
  }
  if (done) {
    remember_job_index(env.tables, jobs_dir, journaled_mark_of(file), written_generation(env.tables, jobs_dir),
                       std::move(index), true);
  }
  return done;
}

Done write_job_index(const fs::path& jobs_dir, const VelmoraJobIndex& index, const StoreEnvironment& env) {
  std::shared_ptr<const VelmoraJobIndex> kept = std::make_shared<VelmoraJobIndex>(index);
  bool appended = false;
  Done done = write_index_in_order(env.tables, jobs_dir, [&]() -> Done {
    std::optional<Done> change = append_job_index_change(jobs_dir, kept, env);
    appended = change.has_value();
    return change ? std::move(*change) : write_job_index_whole(jobs_dir, kept, env);
  });
  if (appended && done) {
    const JournaledMark mark = journaled_mark_of(jobs_dir / kIndexFileName);
    if (journal_wants_fold(static_cast<std::uint64_t>(mark.journal.size), static_cast<std::uint64_t>(mark.file.size))) {
      schedule_index_fold(jobs_dir, env);
    }
  }
  return done;
}

std::optional<Done> append_job_index_change(const fs::path& jobs_dir,
                                            const std::shared_ptr<const VelmoraJobIndex>& index,
                                            const StoreEnvironment& env) {
  const fs::path file = jobs_dir / kIndexFileName;
  const JournaledMark mark = journaled_mark_of(file);
  if (!mark.file.present) return std::nullopt;  // the first write makes the file
  std::shared_ptr<const VelmoraJobIndex> now = cached_index(env.tables, jobs_dir);
  if (!now) {
    IndexOnDisk disk = read_index_on_disk(jobs_dir);
    if (!disk.index) return std::nullopt;
    now = std::make_shared<const VelmoraJobIndex>(std::move(*disk.index));
  }
  if (*now == *index) {
    // Nothing to add: the journal already folds to it; without one, written as before.
    if (!mark.journal.present) return std::nullopt;
    return Done{};
  }
  auto line = index_change_line(*now, *index, static_cast<std::uint64_t>(mark.file.size));
  if (!line) return std::nullopt;
  {
    const WrittenNote note(env.tables, jobs_dir);
    // Flushed before the answer: a job the command reports saved or deleted stays so.
    auto r = append_journal_line(env.tables, index_journal_path(jobs_dir), line->first, line->second, true);
    if (!r) return Done(std::unexpected(std::move(r).error()));
  }
  remember_job_index(env.tables, jobs_dir, journaled_mark_of(file), written_generation(env.tables, jobs_dir), index,
                     true);
  return Done{};
}

std::expected<IndexFoldBase, std::string> index_fold_base(const fs::path& jobs_dir) {
  IndexOnDisk disk = read_index_on_disk(jobs_dir);
  if (!disk.mark.file.present) return std::unexpected(std::string("no index file"));
  if (!disk.index) return std::unexpected(std::move(disk.index).error());
  if (journaled_mark_of(jobs_dir / kIndexFileName).file != disk.mark.file) {
    return std::unexpected(std::string("the index file was replaced meanwhile"));
  }
  return IndexFoldBase{disk.mark, disk.journal_end, std::make_shared<const VelmoraJobIndex>(std::move(*disk.index))};
}

void put_job_index_text(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put) {
  serialize_job_index_pieces(index, put);
}

std::expected<std::vector<DeleteCleanupTask>, std::string> read_cleanup_tasks_json(const fs::path& path) {
  return read_json_file(path, parse_checked<std::vector<DeleteCleanupTask>>);
}

Done write_cleanup_tasks_json(const fs::path& path, std::span<const DeleteCleanupTask> tasks,
                              const platform::Environment& env) {
  return write_json_atomic(
      path, [&](std::string& out) { serialize_cleanup_tasks(out, tasks); }, env);
}

std::expected<VelmoraDocument, std::string> read_document_json(const fs::path& path) {
  return read_json_file(path, parse_checked<VelmoraDocument>);
}

Done write_document_json(const fs::path& path, const VelmoraDocument& document, const StoreEnvironment& env) {
  const WrittenNote note(env.tables, path.parent_path());
  return write_json_serialized_atomic(
      path, [&](const auto& put) { serialize_document_pieces(document, json::Style::Pretty, put); }, env.env());
}

std::expected<std::vector<Segment>, std::string> read_segments_json(const fs::path& path, const StoreTables& tables) {
  auto segments = read_json_file(path, parse_checked<std::vector<Segment>>);
  if (segments && !job_has_live_run(tables, path.parent_path())) settle_interrupted_segments(*segments);
  return segments;
}

Done write_segments_json(const fs::path& path, std::span<const Segment> segments, const StoreEnvironment& env) {
  const WrittenNote note(env.tables, path.parent_path());
  return write_json_serialized_atomic(
      path, [&](const auto& put) { serialize_segments_pieces(segments, json::Style::Pretty, put); }, env.env());
}

std::expected<std::vector<VelmoraTranslationFile>, std::string> read_translation_files(const fs::path& job_dir,
                                                                                       const StoreTables& tables) {
  const fs::path file = job_dir / kTranslationFilesFileName;
  if (!path_exists(file)) return std::vector<VelmoraTranslationFile>{};
  auto files = read_json_file(file, parse_checked<std::vector<VelmoraTranslationFile>>);
  if (!files) return files;
  auto folded =
      fold_journal(file, std::move(*files), [](const VelmoraTranslationFile& f) -> const std::string& { return f.id; });
  if (folded) settle_interrupted_records(tables, job_dir, *folded);
  return folded;
}

Done write_translation_files(const fs::path& job_dir, std::span<const VelmoraTranslationFile> files,
                             const StoreEnvironment& env) {
  const WrittenNote note(env.tables, job_dir);
  const fs::path file = job_dir / kTranslationFilesFileName;
  return write_list_folding_journal(
      env.tables, file,
      [&] {
        std::string body;
        serialize_translation_files(body, files, json::Style::Compact);
        return body;
      },
      [&] {
        return write_json_atomic(
            file, [&](std::string& out) { serialize_translation_files(out, files, json::Style::Pretty); }, env.env());
      });
}

Done append_translation_files_change(const fs::path& job_dir, std::span<const VelmoraTranslationFile> changed,
                                     const StoreTables& tables) {
  const WrittenNote note(tables, job_dir);
  std::string body;
  serialize_translation_files(body, changed, json::Style::Compact);
  auto r = append_journal_line(tables, journal_path_of(job_dir / kTranslationFilesFileName), JournalKind::Put, body);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments_json(const fs::path& path,
                                                                                           const StoreTables& tables) {
  auto segments = read_json_file(path, parse_checked<std::vector<TranslationSegment>>);
  if (!segments) return segments;
  auto folded = fold_journal(path, std::move(*segments),
                             [](const TranslationSegment& s) -> const std::string& { return s.source_segment_id; });
  // translations/<id>.json: the job folder is two levels up.
  if (folded && !has_live_run(tables, path.parent_path().parent_path(), path.stem().string())) {
    settle_interrupted_entries(*folded);
  }
  return folded;
}

Done write_translation_segments_json(const fs::path& path, std::span<const TranslationSegment> segments,
                                     const StoreEnvironment& env) {
  const WrittenNote note(env.tables, path.parent_path().parent_path());
  return write_list_folding_journal(
      env.tables, path,
      [&] {
        std::string body;
        serialize_translation_segments(body, segments, json::Style::Compact);
        return body;
      },
      [&] {
        return write_json_atomic(
            path, [&](std::string& out) { serialize_translation_segments(out, segments, json::Style::Pretty); },
            env.env());
      });
}

Done append_translation_segments_change(const fs::path& path, std::span<const TranslationSegment> changed,
                                        const StoreTables& tables) {
  const WrittenNote note(tables, path.parent_path().parent_path());
  std::string body;
  serialize_translation_segments(body, changed, json::Style::Compact);
  auto r = append_journal_line(tables, journal_path_of(path), JournalKind::Put, body);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

std::expected<std::vector<TranslationRevision>, std::string> read_translation_revisions(const fs::path& job_dir) {
  return read_or_default(job_dir / kRevisionsFileName, parse_checked<std::vector<TranslationRevision>>,
                         std::vector<TranslationRevision>{});
}

Done write_translation_revisions(const fs::path& job_dir, std::span<const TranslationRevision> revisions,
                                 const platform::Environment& env) {
  return write_revisions_json(job_dir / kRevisionsFileName, revisions, env);
}

Done write_revisions_json(const fs::path& path, std::span<const TranslationRevision> revisions,
                          const platform::Environment& env) {
  return write_json_atomic(
      path, [&](std::string& out) { serialize_revisions(out, revisions, json::Style::Pretty); }, env);
}

}  // namespace velmora::jobs
