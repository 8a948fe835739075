/*
 * Finds or creates, loads and saves one translation of a job's source file, kept as a record in
 * the job's list plus a separate file of entries. Finding and loading take the job folder's lock
 * themselves and hold it until they return; saving does its work in the callback of
 * update_translation_files, which holds the lock around it. Input that can be judged without the
 * disk is checked before the lock is taken. Failures come back as a message, and a failed step
 * ends the call there.
 */
#include "velmora_jobs/store/translation_file_commands.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/unicode.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

std::expected<TranslationFileBundle, std::string> ensure_translation_file(const std::filesystem::path& jobs_dir,
                                                                          std::string_view job_id,
                                                                          std::string_view source_file_id,
                                                                          std::string_view target_lang,
                                                                          const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(std::string language, normalize_target_language(target_lang));
  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));
  // Held from the first read to the last write, so two calls for one pair cannot both find nothing
  // and both create it. load_translation_files takes the same lock again below, so it has to be
  // one its holding thread can take twice.
  ScopedPathLock lock = lock_job_folder(env.tables, job_dir);
  VELMORA_TRY_ASSIGN(VelmoraDocument document, read_document_json(job_dir / kDocumentFileName));
  std::vector<VelmoraSourceFile> sources = default_source_files(document);
  VELMORA_TRY_ASSIGN(std::vector<Segment> segments, read_segments_json(job_dir / kSegmentsFileName, env.tables));
  // On a job with no list yet this may write a rebuilt one, even when the source file id then
  // proves unknown.
  VELMORA_TRY_ASSIGN(auto files, load_translation_files(job_dir, document, segments, env));

  bool known = std::any_of(sources.begin(), sources.end(), [&](const auto& f) { return f.id == source_file_id; });
  if (!known) return std::unexpected(std::string("当前源文件不存在，无法创建译文。"));

  for (const VelmoraTranslationFile& file : files) {
    // The language is compared as exact text: with "zh-CN" stored, "zh_cn" does not match here and
    // goes on to the id check below.
    if (file.source_file_id == source_file_id && file.target_lang == language) {
      VELMORA_TRY_ASSIGN(auto entries, load_translation_segments_repaired(job_dir, sources, file, env));
      return TranslationFileBundle{file, std::move(entries)};
    }
  }

  std::vector<TranslationSegment> entries;
  for (const Segment& s : segments) {
    if (segment_file_id(s) != source_file_id) continue;
    // A blank source text counts as skipped whatever the segment's own status. A segment already
    // translated still starts as pending, since its text belongs to another translation.
    bool skipped = s.status == kStatusSkipped || unicode::is_blank(s.source_text);
    entries.push_back(TranslationSegment{
        s.id, std::nullopt, language, std::string(skipped ? kStatusSkipped : kStatusPending), std::nullopt, {}});
  }
  VelmoraTranslationFile record = build_translation_file_record(source_file_id, language, entries, env.env());
  // Another language (or file) with the same slug owns that id and its segment file.
  for (const VelmoraTranslationFile& file : files) {
    // Tested before anything is written, because the entries file is named after the id and the
    // write would replace the other record's entries.
    if (file.id == record.id) {
      return std::unexpected("译文文件 " + record.id + " 已被源文件 " + file.source_file_id + " 的目标语言 " +
                             file.target_lang + " 使用，无法再为目标语言 " + language + " 创建译文。请改用目标语言 " +
                             file.target_lang + "。");
    }
  }
  // If the list write below fails, this leaves an entries file that no record names; the next call
  // for the pair finds no record and writes it again.
  VELMORA_TRY(write_translation_segments(job_dir, record.id, entries, env));
  files.push_back(record);
  VELMORA_TRY(write_translation_files(job_dir, files, env));
  return TranslationFileBundle{std::move(record), std::move(entries)};
}

std::expected<TranslationFileBundle, std::string> load_translation_file(const std::filesystem::path& jobs_dir,
                                                                        std::string_view job_id,
                                                                        std::string_view translation_file_id,
                                                                        const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));
  ScopedPathLock lock = lock_job_folder(env.tables, job_dir);
  VELMORA_TRY_ASSIGN(VelmoraDocument document, read_document_json(job_dir / kDocumentFileName));
  std::vector<VelmoraSourceFile> sources = default_source_files(document);
  // A plain read, without the rebuild of load_translation_files: a job whose list does not exist
  // yet ends in the not-found answer.
  VELMORA_TRY_ASSIGN(auto files, read_translation_files(job_dir, env.tables));
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.id == translation_file_id; });
  if (it == files.end()) return std::unexpected(std::string("译文文件不存在。"));
  VELMORA_TRY_ASSIGN(auto entries, load_translation_segments_repaired(job_dir, sources, *it, env));
  return TranslationFileBundle{std::move(*it), std::move(entries)};
}

namespace {

// The stored entries with the changed ones of `given` (the later of two with one id) in place.
std::expected<std::vector<TranslationSegment>, std::string> merge_changed_entries(
    const fs::path& job_dir, std::string_view translation_file_id, const std::vector<TranslationSegment>& given,
    const std::vector<std::string>& changed_ids, const StoreTables& tables) {
  VELMORA_TRY_ASSIGN(auto stored, load_translation_segments(job_dir, translation_file_id, tables));
  std::unordered_set<std::string_view> changed(changed_ids.begin(), changed_ids.end());
  std::unordered_map<std::string_view, const TranslationSegment*> by_id;
  for (const TranslationSegment& s : given) {
    // The map points into `given` and its keys are views of the ids there, so `given` must stay
    // unchanged until the loop below has copied from it.
    if (changed.contains(s.source_segment_id)) by_id.insert_or_assign(s.source_segment_id, &s);
  }
  for (TranslationSegment& s : stored) {
    // The stored list decides order and membership: stored a, b, c with b and x changed gives a,
    // the given b, c. x is not added, and a changed id absent from `given` keeps its stored entry.
    if (auto it = by_id.find(s.source_segment_id); it != by_id.end()) s = *it->second;
  }
  return stored;
}

// As check_segment_list (segments.h) for what a translation segment carries.
std::expected<void, std::string> check_translation_segment_list(std::span<const TranslationSegment> segments) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(segments.size());
  for (const TranslationSegment& s : segments) {
    if (!is_safe_id(s.source_segment_id)) return std::unexpected(std::string("段落 id 不安全: ") + s.source_segment_id);
    if (!is_segment_status(s.status)) return std::unexpected("段落状态无效: " + s.status);
    if (!seen.insert(s.source_segment_id).second) return std::unexpected("段落 id 重复: " + s.source_segment_id);
  }
  return {};
}

}  // namespace

std::expected<TranslationFileBundle, std::string> save_translation_segments(
    const std::filesystem::path& jobs_dir, std::string_view job_id, std::string_view translation_file_id,
    std::vector<TranslationSegment> segments, const std::optional<std::vector<std::string>>& changed_ids,
    const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));
  // Checks the whole list, also entries that `changed_ids` leaves out, so one bad entry refuses
  // the save. An empty list passes.
  VELMORA_TRY(check_translation_segment_list(segments));
  VelmoraTranslationFile saved;
  auto written = update_translation_files(
      job_dir,
      [&](std::vector<VelmoraTranslationFile>& files) -> Done {
        auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.id == translation_file_id; });
        if (it == files.end()) return std::unexpected(std::string("译文文件不存在，无法保存。"));
        // No value means `segments` replaces all entries; an empty list of ids means none is
        // taken, and the stored entries are written back. The merge result goes into the outer
        // `segments`, so the record and the answer are built from what is written.
        if (changed_ids) {
          VELMORA_TRY_ASSIGN(segments,
                             merge_changed_entries(job_dir, translation_file_id, segments, *changed_ids, env.tables));
        }
        // Comes before the list write, which update_translation_files does after this callback
        // returns; a failure here leaves the list as it was.
        VELMORA_TRY(write_translation_segments(job_dir, translation_file_id, segments, env));
        *it = build_translation_file_record(it->source_file_id, it->target_lang, segments, env.env());
        saved = *it;
        return {};
      },
      env);
  if (!written) return std::unexpected(std::move(written).error());
  return TranslationFileBundle{std::move(saved), std::move(segments)};
}

}  // namespace velmora::jobs
