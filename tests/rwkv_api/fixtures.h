// fixtures.h: a small text job on disk, for the text run tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_home.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"
#include "shared/machine_store.h"

namespace velmora::rwkv_api::test {

inline constexpr std::string_view kJobId = "job-1";
inline constexpr std::string_view kFileId = "tr-file-1-zh-cn";

inline jobs::Segment make_segment(std::string id, std::string text, std::string status = "pending") {
  jobs::Segment s;
  s.id = std::move(id);
  s.block_id = "block-1";
  s.source_text = std::move(text);
  s.target_lang = "zh-CN";
  s.kind = "paragraph";
  s.status = std::move(status);
  return s;
}

inline jobs::TranslationSegment make_entry(std::string id, std::string status = "pending") {
  jobs::TranslationSegment t;
  t.source_segment_id = std::move(id);
  t.target_lang = "zh-CN";
  t.status = std::move(status);
  return t;
}

// Writes job-1 with `segments`, its translation file tr-file-1-zh-cn holding `entries`, and the
// file's record (a second record for another language stays beside it untouched).
inline fs::path write_job(const fs::path& jobs_dir, const std::vector<jobs::Segment>& segments,
                          const std::vector<jobs::TranslationSegment>& entries) {
  const fs::path job_dir = jobs_dir / kJobId;
  fs::create_directories(job_dir);
  EXPECT_TRUE(jobs::write_segments_json(job_dir / "segments.json", segments, jobs::machine_store()).has_value());
  EXPECT_TRUE(jobs::write_translation_segments(job_dir, kFileId, entries, jobs::machine_store()).has_value());
  jobs::VelmoraTranslationFile record =
      jobs::build_translation_file_record("file-1", "zh-CN", entries, platform::process_environment());
  record.updated_at = "1";
  record.exported_at = "2";
  jobs::VelmoraTranslationFile other =
      jobs::build_translation_file_record("file-1", "ja", {}, platform::process_environment());
  other.updated_at = "1";
  const std::vector<jobs::VelmoraTranslationFile> files = {record, other};
  EXPECT_TRUE(jobs::write_translation_files(job_dir, files, jobs::machine_store()).has_value());
  return job_dir;
}

// n segments "s1".."sn" with texts "text 1".."text n", each with a pending entry.
inline fs::path write_simple_job(const fs::path& jobs_dir, std::size_t n) {
  std::vector<jobs::Segment> segments;
  std::vector<jobs::TranslationSegment> entries;
  for (std::size_t i = 1; i <= n; ++i) {
    segments.push_back(make_segment("s" + std::to_string(i), "text " + std::to_string(i)));
    entries.push_back(make_entry("s" + std::to_string(i)));
  }
  return write_job(jobs_dir, segments, entries);
}

}  // namespace velmora::rwkv_api::test
