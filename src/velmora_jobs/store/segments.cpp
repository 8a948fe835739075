/*
 * Rebuilds a document's blocks from its segments, and carries out the two index-changing
 * operations that save a segment list and rename a job. In save_segments data flows one way: the
 * checked list is grouped by block, joined into block texts, counted into source files and
 * summary, then written. Both operations read the index under its lock, take the job lock second,
 * and write the index last. The checks on caller input run before either lock is taken.
 */
#include "velmora_jobs/store/segments.h"

#include <algorithm>
#include <unordered_set>

#include "platform/unicode.h"
#include "velmora_jobs/formats/sent_text.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

BlockSegments group_segments_by_block(std::span<const Segment> segments) {
  BlockSegments groups;
  for (const Segment& s : segments) groups[s.block_id].push_back(s);
  for (auto& [id, list] : groups) {
    if (list.size() < 2) continue;
    // Stability keeps segments with equal or absent indexes in the order given: indexes 1, none, 0
    // come out as none, 0, 1.
    std::stable_sort(list.begin(), list.end(), [](const Segment& a, const Segment& b) {
      return a.segment_index_in_block.value_or(0) < b.segment_index_in_block.value_or(0);
    });
  }
  return groups;
}

namespace {

// Looks at the first two bytes alone, so "zh-CN" counts as "zh"; a shorter text is answered with
// false before substr.
bool joins_without_space(std::string_view target_lang) {
  if (target_lang.size() < 2) return false;
  std::string_view head = target_lang.substr(0, 2);
  return head == "zh" || head == "ja" || head == "ko";
}

// One failed segment decides the block at once. Otherwise "done" needs every segment done, and a
// single "translating" outranks pending ones: done and pending give "pending", done and
// translating give "translating". An empty list would give "done", but the groups passed in hold
// at least one segment.
std::string block_status(std::span<const Segment> list) {
  bool all_done = true;
  bool translating = false;
  for (const Segment& s : list) {
    if (s.status == kStatusFailed) return std::string(kStatusFailed);
    if (s.status != kStatusDone) all_done = false;
    if (s.status == kStatusTranslating) translating = true;
  }
  if (all_done) return std::string(kStatusDone);
  return std::string(translating ? kStatusTranslating : kStatusPending);
}

// Shown in a message: control characters of a hostile id kept out of it.
std::string shown(std::string_view text) {
  std::string out;
  // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would be negative there, fall
  // below 0x20 and turn into '?'.
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return out;
}

}  // namespace

std::expected<void, std::string> check_segment_list(std::span<const Segment> segments) {
  // Holds views of the ids inside `segments`, which stays unchanged for the whole call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(segments.size());
  for (const Segment& s : segments) {
    if (!is_safe_id(s.id)) return std::unexpected("段落 id 不安全: " + shown(s.id));
    if (!is_safe_id(s.block_id)) return std::unexpected("段落块 id 不安全: " + shown(s.block_id));
    if (s.file_id && !is_safe_id(*s.file_id)) return std::unexpected("段落文件 id 不安全: " + shown(*s.file_id));
    if (!is_segment_status(s.status)) return std::unexpected("段落状态无效: " + shown(s.status));
    if (!is_block_type(s.kind)) return std::unexpected("段落类型无效: " + shown(s.kind));
    // The id has passed is_safe_id above, so it goes into the message without shown().
    if (!seen.insert(s.id).second) return std::unexpected("段落 id 重复: " + s.id);
  }
  return {};
}

std::expected<void, std::string> check_display_name(std::string_view name) {
  // C0 controls and DEL as bytes; C1 controls (U+0080 to U+009F) as their UTF-8 form.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // U+0085 is the bytes C2 85 and is refused; U+00A9 is C2 A9 and passes. The length test keeps
    // a final C2 from reading past the end.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return std::unexpected(std::string("项目名不能包含控制字符。"));
  }
  return {};
}

// Walks the block's source with a cursor, finding each segment's source in turn and copying what
// lies between. For the block "A b.\nC d." cut into "A b." and "C d.", the first is found at 0 and
// moves the cursor to 4; the second is found at 5, so the gap is the line break and texts "X" and
// "Y" join as "X\nY".
std::string join_segment_texts(std::string_view block_text, std::span<const Segment> list,
                               std::span<const std::string> texts, std::string_view fallback) {
  // An empty answer for mismatched lists; apply_segments_to_blocks then falls back to the block's
  // source text.
  if (list.empty() || texts.size() != list.size()) return {};
  std::string out;
  std::size_t cursor = 0;
  bool found = true;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view source = unicode::trim(list[i].source_text);
    // Searching from the cursor makes a repeated sentence match its next occurrence, not the
    // first. After one miss `found` stays false, so all later segments are joined with the
    // fallback, since the cursor no longer tells where they begin.
    const std::size_t at = found && !source.empty() ? block_text.find(source, cursor) : std::string_view::npos;
    const std::string_view gap =
        at == std::string_view::npos ? std::string_view() : block_text.substr(cursor, at - cursor);
    // What the segmenter kept out of the segments (tags, line breaks) stands between them as read.
    const bool kept = at != std::string_view::npos && is_kept_between_segments(gap);
    if (i > 0) {
      out += kept ? gap : fallback;
    } else if (kept) {
      // Nothing precedes the first segment, so no fallback is used, and outer whitespace is
      // dropped.
      out += unicode::trim_start(gap);
    }
    found = at != std::string_view::npos;
    if (found) cursor = at + source.size();
    out += texts[i];
  }
  // The tail is known only if the last segment was located; otherwise the cursor is stale.
  if (found && is_kept_between_segments(block_text.substr(cursor))) out += unicode::trim_end(block_text.substr(cursor));
  return out;
}

void apply_segments_to_blocks(VelmoraDocument& document, std::span<const Segment> segments) {
  BlockSegments groups = group_segments_by_block(segments);
  for (VelmoraBlock& block : document.blocks) {
    if (!block.should_translate) continue;
    auto it = groups.find(block.id);
    if (it == groups.end()) {
      block.translated_text = block.source_text;
      block.status = std::string(kStatusPending);
      continue;
    }
    const std::vector<Segment>& list = it->second;
    std::vector<std::string> texts;
    for (const Segment& s : list) {
      // A segment without a usable translation contributes its source, so a half-translated block
      // shows both languages instead of losing text.
      texts.emplace_back(s.translated_text && !unicode::is_blank(*s.translated_text) ? unicode::trim(*s.translated_text)
                                                                                     : unicode::trim(s.source_text));
    }
    // The first segment's target language picks the separator for the whole block; front() is
    // valid because a group exists only once a segment was pushed into it.
    const std::string joined =
        join_segment_texts(block.source_text, list, texts, joins_without_space(list.front().target_lang) ? "" : " ");
    block.translated_text = unicode::is_blank(joined) ? block.source_text : joined;
    block.status = block_status(list);
  }
}

std::expected<VelmoraJobBundle, std::string> save_segments(const std::filesystem::path& jobs_dir,
                                                           std::string_view job_id, std::vector<Segment> segments,
                                                           const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));
  VELMORA_TRY(check_segment_list(segments));

  // Held from the index read to its write, so a deletion or another save in between is not
  // overwritten by this cycle's copy of the list.
  ScopedPathLock index_lock = lock_job_index(env.tables, jobs_dir);
  VELMORA_TRY_ASSIGN(VelmoraJobIndex index, read_job_index(jobs_dir, env));
  ScopedPathLock job_lock = lock_job_folder(env.tables, job_dir);
  VELMORA_TRY_ASSIGN(VelmoraDocument document, read_document_json(job_dir / kDocumentFileName));
  ensure_default_source_file(document);
  VELMORA_TRY_ASSIGN(std::vector<TranslationRevision> revisions, read_translation_revisions(job_dir));
  // Gets the caller's new segments, not those still on disk.
  VELMORA_TRY_ASSIGN(auto translation_files, load_translation_files(job_dir, document, segments, env));

  auto stored = std::find_if(index.jobs.begin(), index.jobs.end(), [&](const auto& s) { return s.id == job_id; });
  // Tested before the document and segments are written, so a job missing from the index does not
  // have them replaced.
  if (stored == index.jobs.end()) return std::unexpected(std::string("项目索引不存在，无法保存翻译结果。"));
  VelmoraJobSummary summary = *stored;

  // The order matters: the document is brought up to date first, because the summary's source
  // files are refreshed from it.
  apply_segments_to_blocks(document, segments);
  refresh_source_file_stats(document, segments);
  recount_job_summary(summary, segments);
  refresh_summary_source_files(summary, document);
  summary.updated_at = env.env().unix_ms_text();
  // A stored error is cleared by every save, even when some segments are "failed".
  summary.last_error.reset();

  // Three separate writes: a failure returns its error and leaves the earlier files replaced. With
  // the index last, its new counts appear only after the files they describe.
  VELMORA_TRY(write_document_json(job_dir / kDocumentFileName, document, env));
  VELMORA_TRY(write_segments_json(job_dir / kSegmentsFileName, segments, env));
  upsert_job_summary(index, summary);
  VELMORA_TRY(write_job_index(jobs_dir, index, env));
  return VelmoraJobBundle{kSchemaVersion,      std::move(summary),           std::move(document),
                          std::move(segments), std::move(translation_files), std::move(revisions)};
}

std::expected<std::vector<VelmoraJobSummary>, std::string> rename_job(const std::filesystem::path& jobs_dir,
                                                                      std::string_view job_id, std::string_view name,
                                                                      const StoreEnvironment& env) {
  std::string trimmed(unicode::trim(name));
  if (trimmed.empty()) return std::unexpected(std::string("项目名不能为空。"));
  // Counts scalar values, not bytes: 80 Chinese characters take 240 bytes in UTF-8 and still pass.
  if (unicode::scalar_count(trimmed) > 80) return std::unexpected(std::string("项目名不能超过 80 个字符。"));
  VELMORA_TRY(check_display_name(trimmed));

  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));
  ScopedPathLock index_lock = lock_job_index(env.tables, jobs_dir);
  VELMORA_TRY_ASSIGN(VelmoraJobIndex index, read_job_index(jobs_dir, env));
  ScopedPathLock job_lock = lock_job_folder(env.tables, job_dir);
  VELMORA_TRY_ASSIGN(VelmoraDocument document, read_document_json(job_dir / kDocumentFileName));
  auto stored = std::find_if(index.jobs.begin(), index.jobs.end(), [&](const auto& s) { return s.id == job_id; });
  if (stored == index.jobs.end()) return std::unexpected(std::string("项目不存在，无法重命名。"));
  VelmoraJobSummary summary = *stored;

  // The name is held in two places, the document and the index entry, and both take the same
  // trimmed text.
  document.filename = trimmed;
  summary.filename = trimmed;
  summary.updated_at = env.env().unix_ms_text();
  VELMORA_TRY(write_document_json(job_dir / kDocumentFileName, document, env));
  upsert_job_summary(index, std::move(summary));
  VELMORA_TRY(write_job_index(jobs_dir, index, env));
  // The explicit move is needed because a member of a local is not moved implicitly; without it
  // the whole list would be copied.
  return std::move(index.jobs);
}

}  // namespace velmora::jobs
