/*
 * Keeps a job's translations on disk as one list of records and one entries file per record, and
 * reads them back. Path building is the gate for the entries files: loading, writing and repair
 * all get their path from translation_segments_path, so a bad id fails before a file is opened.
 * The list is read or changed under the job folder's lock, and a job without a list gets one
 * rebuilt from the translations its segments carry. The overlay at the end works in memory only,
 * laying one translation's entries over the job's segments.
 */
#include "velmora_jobs/store/translation_files.h"

#include <unordered_map>

#include "commands/process_log.h"
#include "platform/unicode.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

std::expected<std::string, std::string> normalize_target_language(std::string_view text) {
  std::string_view trimmed = unicode::trim(text);
  // Compared after trimming and with case kept: " auto " is refused, "Auto" passes as a language.
  if (trimmed.empty() || trimmed == "auto") return std::unexpected(std::string("请选择目标语言。"));
  return std::string(trimmed);
}

std::expected<fs::path, std::string> translation_segments_path(const fs::path& job_dir, std::string_view id) {
  // The id becomes a file name, so it is checked before it is joined to a path; the test on the
  // joined path below is a second barrier.
  if (!is_safe_id(id)) return std::unexpected(std::string("译文文件 id 不安全。"));
  fs::path folder = job_dir / kTranslationsDirName;
  fs::path path = folder / (std::string(id) + ".json");
  if (!path_is_within(path, folder, false)) return std::unexpected(std::string("译文文件路径越界。"));
  // Passed on relative to the job folder, as in "translations/<id>.json".
  return job_file_path(job_dir, path.lexically_relative(job_dir));
}

std::expected<std::vector<TranslationSegment>, std::string> load_translation_segments(const fs::path& job_dir,
                                                                                      std::string_view id,
                                                                                      const StoreTables& tables) {
  auto path = translation_segments_path(job_dir, id);
  if (!path) return std::unexpected(std::move(path).error());
  return read_translation_segments_json(*path, tables);
}

Done write_translation_segments(const fs::path& job_dir, std::string_view id,
                                std::span<const TranslationSegment> segments, const StoreEnvironment& env) {
  // The folder is made before the id is checked, so a refused id can leave an empty folder but no
  // file.
  if (std::error_code ec = create_job_subfolders(job_dir, job_dir / kTranslationsDirName)) {
    return std::unexpected("无法创建译文目录: " + ec.message());
  }
  auto path = translation_segments_path(job_dir, id);
  if (!path) return std::unexpected(std::move(path).error());
  return write_translation_segments_json(*path, segments, env);
}

std::expected<std::vector<TranslationSegment>, std::string> load_translation_segments_repaired(
    const fs::path& job_dir, std::span<const VelmoraSourceFile> source_files, const VelmoraTranslationFile& record,
    const StoreEnvironment& env) {
  auto path = translation_segments_path(job_dir, record.id);
  if (!path) return std::unexpected(std::move(path).error());
  // Only a missing file is repaired. One that exists goes straight to the read, so damaged content
  // is reported and not replaced by an empty list.
  if (!path_exists(*path)) {
    for (const VelmoraSourceFile& file : source_files) {
      if (file.id == record.source_file_id && unicode::ascii_lower(file.format) == "pdf") {
        // Written, not just answered, so the next load finds a file. The record in the list is not
        // touched.
        if (auto r = write_translation_segments(job_dir, record.id, {}, env); !r) return std::unexpected(r.error());
        commands::log_line("[velmora-jobs] repaired missing PDF translation segment file: " + path->string());
        return std::vector<TranslationSegment>{};
      }
    }
  }
  // Also reached with the file missing when the source is not a PDF or is not in `source_files`;
  // the read then gives the failure.
  return read_translation_segments_json(*path, env.tables);
}

VelmoraTranslationFile build_translation_file_record(std::string_view source_file_id, std::string_view target_lang,
                                                     std::span<const TranslationSegment> segments,
                                                     const platform::Environment& env) {
  VelmoraTranslationFile file;
  file.source_file_id = std::string(source_file_id);
  file.target_lang = std::string(target_lang);
  // Source file and language are set first, since the record's id is made from them.
  rebuild_translation_file(file, segments, env.unix_ms_text());
  return file;
}

namespace {

TranslationSegment copy_as_translation(const Segment& s, const std::string& target_lang) {
  // Filled by position, so the values must follow the field order of TranslationSegment.
  return TranslationSegment{s.id, s.translated_text, target_lang, s.status, s.error, s.translation_history};
}

std::expected<std::vector<VelmoraTranslationFile>, std::string> rebuild_translation_files(
    const fs::path& job_dir, const VelmoraDocument& document, std::span<const Segment> segments,
    const StoreEnvironment& env) {
  std::vector<VelmoraTranslationFile> rebuilt;
  for (const VelmoraSourceFile& file : default_source_files(document)) {
    std::vector<const Segment*> own;
    bool translated = false;
    for (const Segment& s : segments) {
      if (segment_file_id(s) != file.id) continue;
      own.push_back(&s);
      // One non-blank translation is enough for the file to get a record, and then all its
      // segments are copied: with 1 of 3 translated, the record has 3 entries.
      if (s.translated_text && !unicode::is_blank(*s.translated_text)) translated = true;
    }
    if (!translated) continue;
    // The file's own language wins; the document's is used only when the file has none.
    const std::string& language = file.target_lang ? *file.target_lang : document.target_lang;
    std::vector<TranslationSegment> entries;
    entries.reserve(own.size());
    for (const Segment* s : own) entries.push_back(copy_as_translation(*s, language));
    VelmoraTranslationFile record = build_translation_file_record(file.id, language, entries, env.env());
    // Two source ids with one slug would share a segment file; the first keeps it.
    bool taken = false;
    // Checked before the write, which would otherwise put this file's entries over those of the
    // first.
    for (const VelmoraTranslationFile& r : rebuilt) taken = taken || r.id == record.id;
    if (taken) continue;
    if (auto r = write_translation_segments(job_dir, record.id, entries, env); !r) return std::unexpected(r.error());
    rebuilt.push_back(std::move(record));
  }
  // Written last and also when empty, because the list's existence is what stops the next load
  // from rebuilding. After an earlier failure there is no list, so the next load starts over.
  if (auto r = write_translation_files(job_dir, rebuilt, env); !r) return std::unexpected(r.error());
  return rebuilt;
}

}  // namespace

std::expected<std::vector<VelmoraTranslationFile>, std::string> load_translation_files(
    const fs::path& job_dir, const VelmoraDocument& document, std::span<const Segment> segments,
    const StoreEnvironment& env) {
  // Covers the read, the existence test and the rebuild, so two threads cannot both find no list
  // and rebuild it.
  ScopedPathLock lock = lock_job_folder(env.tables, job_dir);
  auto files = read_translation_files(job_dir, env.tables);
  if (!files) return std::unexpected(std::move(files).error());
  // An absent list also reads as empty, so the existence test tells the two apart: a list stored
  // as empty is answered as it is.
  if (!files->empty() || path_exists(job_dir / kTranslationFilesFileName)) return files;
  return rebuild_translation_files(job_dir, document, segments, env);
}

std::expected<std::vector<VelmoraTranslationFile>, std::string> update_translation_files(
    const fs::path& job_dir, const TranslationFilesChange& change, const StoreEnvironment& env) {
  ScopedPathLock lock = lock_job_folder(env.tables, job_dir);
  auto files = read_translation_files(job_dir, env.tables);
  if (!files) return std::unexpected(std::move(files).error());
  // A failing change leaves the list file alone, but files that `change` wrote itself stay
  // written.
  if (auto r = change(*files); !r) return std::unexpected(std::move(r).error());
  if (auto r = write_translation_files(job_dir, *files, env); !r) return std::unexpected(std::move(r).error());
  return files;
}

std::vector<Segment> overlay_translation_segments(std::span<const Segment> segments,
                                                  std::span<const TranslationSegment> translation_segments,
                                                  std::string_view source_file_id, std::string_view target_lang) {
  std::unordered_map<std::string_view, const TranslationSegment*> by_source;
  // The map holds views and pointers into `translation_segments`, which is not copied; a later
  // entry for the same segment replaces the earlier one.
  for (const TranslationSegment& t : translation_segments) by_source.insert_or_assign(t.source_segment_id, &t);
  std::vector<Segment> out;
  for (const Segment& s : segments) {
    if (segment_file_id(s) != source_file_id) continue;
    Segment copy = s;
    copy.target_lang = std::string(target_lang);
    // A segment with no entry keeps the text, status, error and history it came with, though its
    // language is already replaced.
    if (auto it = by_source.find(s.id); it != by_source.end()) {
      // Copied even when the entry has no text, so a pending entry clears the segment's older
      // translation.
      copy.translated_text = it->second->translated_text;
      copy.status = it->second->status;
      copy.error = it->second->error;
      copy.translation_history = it->second->translation_history;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace velmora::jobs
