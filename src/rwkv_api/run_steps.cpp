#include "rwkv_api/run_steps.h"

#include <unordered_map>
#include <utility>

#include "platform/unicode.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::rwkv_api {

namespace {

constexpr std::string_view kSkipped = "skipped";

}  // namespace

SegmentIdSet collect_segment_id_set(std::span<const std::string> ids) { return SegmentIdSet(ids.begin(), ids.end()); }

std::vector<jobs::Segment> collect_pending_segments(std::span<const jobs::Segment> segments,
                                                    const SegmentIdSet& requested,
                                                    std::span<const jobs::TranslationSegment> working) {
  std::vector<jobs::Segment> pending;
  if (requested.empty()) return pending;
  // The first entry of each id decides.
  std::unordered_map<std::string_view, const jobs::TranslationSegment*> first_entry;
  first_entry.reserve(working.size());
  for (const jobs::TranslationSegment& entry : working) first_entry.try_emplace(entry.source_segment_id, &entry);

  for (const jobs::Segment& segment : segments) {
    if (!requested.contains(segment.id)) continue;
    if (segment.status == kSkipped) continue;
    if (unicode::is_blank(segment.source_text)) continue;
    auto it = first_entry.find(segment.id);
    if (it == first_entry.end() || it->second->status == kSkipped) continue;
    pending.push_back(segment);
  }
  return pending;
}

void mark_batch_segments_translating(std::vector<jobs::TranslationSegment>& working,
                                     std::span<const std::string> batch_ids) {
  const SegmentIdSet ids(batch_ids.begin(), batch_ids.end());
  for (jobs::TranslationSegment& entry : working) {
    if (!ids.contains(entry.source_segment_id)) continue;
    entry.status = "translating";
    entry.translated_text.reset();
    entry.error.reset();
  }
}

void apply_batch_translations(std::vector<jobs::TranslationSegment>& working, std::span<const std::string> batch_ids,
                              std::span<const std::string> translations) {
  std::unordered_map<std::string_view, std::string_view> pairs;
  const std::size_t n = std::min(batch_ids.size(), translations.size());
  for (std::size_t i = 0; i < n; ++i) pairs.insert_or_assign(batch_ids[i], translations[i]);
  for (jobs::TranslationSegment& entry : working) {
    auto it = pairs.find(entry.source_segment_id);
    if (it == pairs.end()) continue;
    entry.status = "done";
    entry.translated_text = std::string(it->second);
    entry.error.reset();
  }
}

void mark_batch_segments_failed(std::vector<jobs::TranslationSegment>& working, std::span<const std::string> batch_ids,
                                std::string_view error) {
  const SegmentIdSet ids(batch_ids.begin(), batch_ids.end());
  for (jobs::TranslationSegment& entry : working) {
    if (!ids.contains(entry.source_segment_id)) continue;
    entry.status = "failed";
    entry.error = std::string(error);
  }
}

std::expected<PersistedTranslation, std::string> persist_run_translation_segments(
    const std::filesystem::path& job_dir, std::string_view translation_file_id, std::string_view target_lang,
    std::vector<jobs::TranslationSegment> segments) {
  // The run's language goes into its requests; the record stays the file's own (see header).
  (void)target_lang;
  jobs::VelmoraTranslationFile rebuilt;
  auto written = jobs::update_translation_files(
      job_dir, [&](std::vector<jobs::VelmoraTranslationFile>& files) -> std::expected<void, std::string> {
        jobs::VelmoraTranslationFile* found = nullptr;
        for (jobs::VelmoraTranslationFile& file : files) {
          if (file.id == translation_file_id) {
            found = &file;
            break;
          }
        }
        if (found == nullptr) return std::unexpected(std::string("译文文件不存在，无法保存翻译运行状态。"));
        if (auto ok = jobs::write_translation_segments(job_dir, translation_file_id, segments); !ok) {
          return std::unexpected(std::move(ok).error());
        }
        rebuilt = jobs::build_translation_file_record(found->source_file_id, found->target_lang, segments);
        rebuilt.id = found->id;
        *found = rebuilt;
        return {};
      });
  if (!written) return std::unexpected(std::move(written).error());
  return PersistedTranslation{std::move(rebuilt), std::move(segments)};
}

}  // namespace velmora::rwkv_api
