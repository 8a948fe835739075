/*
 * Pins the exact JSON text of the job-bundle writers by comparing whole strings, so key order,
 * null handling and spacing are all part of the check. One small bundle and its expected text
 * serve both the bundle test and the delete-result test, where the same text has to reappear
 * nested inside a larger object. A change to a default value or to the field order shows up here
 * as a string mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmora_jobs/records/job_bundle.h"

namespace velmora::jobs {
namespace {

// Lists, optionals, counts and schema versions stay at their defaults, and the expected text below
// relies on that, for instance on `sourceKind` "file" and `fileCount` 1.
VelmoraJobBundle small_bundle() {
  VelmoraJobBundle b;
  b.job.id = "job-a-1";
  b.job.filename = "a.txt";
  b.job.format = "txt";
  b.job.source_filename = "a.txt";
  b.job.status = "ready";
  b.job.created_at = "1";
  b.job.updated_at = "1";
  b.job.target_lang = "zh-CN";
  b.document.id = "document-job-a-1";
  b.document.filename = "a.txt";
  b.document.format = "txt";
  b.document.source_lang = "en";
  b.document.target_lang = "zh-CN";
  b.document.extraction_status = "done";
  return b;
}

const char* const kSmallBundleText =
    R"({"schemaVersion":1,"job":{"schemaVersion":1,"id":"job-a-1","filename":"a.txt","format":"txt",)"
    R"("sourcePath":null,"sourceFilename":"a.txt","sourceKind":"file","fileCount":1,"sourceFiles":[],)"
    R"("status":"ready","createdAt":"1","updatedAt":"1","exportedAt":null,"lastError":null,"targetLang":"zh-CN",)"
    R"("segmentCount":0,"completedSegments":0,"failedSegments":0},"document":{"schemaVersion":1,)"
    R"("id":"document-job-a-1","filename":"a.txt","format":"txt","sourceLang":"en","targetLang":"zh-CN",)"
    R"("files":[],"blocks":[],"extractionStatus":"done"},"segments":[],"translationFiles":[],)"
    R"("translationRevisions":[]})";

TEST(JobBundleRecord, BundleIsWrittenCompactWithEveryListPresent) {
  std::string out;
  serialize_job_bundle(out, small_bundle());
  EXPECT_EQ(out, kSmallBundleText);
}

TEST(JobBundleRecord, DeleteResultsCarryTheirMessageAndBundle) {
  std::string whole;
  serialize_delete_job_file_result(whole, whole_job_deleted_result({}));
  EXPECT_EQ(whole, R"({"deletedJob":true,"jobs":[],"bundle":null,"message":"项目只包含一个文件，已删除整个项目。"})");

  VelmoraJobBundle bundle = small_bundle();
  std::string one;
  serialize_delete_job_file_result(one, file_deleted_result({bundle.job}, bundle));
  std::string job_text;
  // Rendering the job with its own writer holds the nested form inside `jobs` equal to the
  // standalone compact form.
  serialize_job_summary(job_text, bundle.job, json::Style::Compact);
  EXPECT_EQ(one, R"({"deletedJob":false,"jobs":[)" + job_text + R"(],"bundle":)" + kSmallBundleText +
                     R"(,"message":"文件已删除。"})");
}

TEST(JobBundleRecord, TranslationFileBundleWithNoEntries) {
  TranslationFileBundle b;
  // Positional initialisation follows the field order of the record: after the status come three
  // zero counts, the update time and no export time.
  b.translation_file = {"tr-file-1-zh-cn", "file-1", "zh-CN", "untranslated", 0, 0, 0, "1", std::nullopt};
  std::string out;
  serialize_translation_file_bundle(out, b);
  EXPECT_EQ(out, R"({"translationFile":{"id":"tr-file-1-zh-cn","sourceFileId":"file-1","targetLang":"zh-CN",)"
                 R"("status":"untranslated","segmentCount":0,"completedSegments":0,"failedSegments":0,)"
                 R"("updatedAt":"1","exportedAt":null},"segments":[]})");
}

}  // namespace
}  // namespace velmora::jobs
