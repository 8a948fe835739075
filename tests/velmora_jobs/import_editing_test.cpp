// Changes to an imported job: TXT source editing, deleting one file, per-file languages.
#include <gtest/gtest.h>

#include "store_test_support.h"
#include "velmora_jobs/import/blank_document.h"
#include "velmora_jobs/import/file_deletion.h"
#include "velmora_jobs/import/file_languages.h"
#include "velmora_jobs/import/project_import.h"
#include "velmora_jobs/import/txt_editing.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/record_files.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The expected names fix the order of the cleaning steps. One ".txt" suffix is dropped in exact
// case and one is added at the end, so "notes.txt.txt" gives "notes.txt" but "notes.TXT" gives
// "notes.TXT.txt". Path marks and control characters, U+0085 among them, turn into spaces, and a
// name with nothing else left takes the default. The cut to 80 characters comes after trimming: 79
// q's, a space and "r" make 81, the cut drops the "r", and the space stays in front of ".txt".
TEST(CleanBlankDocumentName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "未命名文档.txt"},
      {"", "未命名文档.txt"},
      {"notes.txt.txt", "notes.txt"},
      {"notes.TXT", "notes.TXT.txt"},
      {"a/b:c\td", "a b c d.txt"},
      {"\"*?<>|\\", "未命名文档.txt"},
      {"x\x01y\u0085z", "x y z.txt"},
      {std::string(100, 'q'), std::string(80, 'q') + ".txt"},
      {std::string(79, 'q') + " r", std::string(79, 'q') + " .txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_blank_document_name(in), out) << in;
}

class EditingTest : public StoreTest {
 protected:
  // A one-file TXT job "job-a" written by the store.
  void make_txt_job() {
    VelmoraJobBundle b = make_text_job("job-a", 2);
    // A failed ASSERT_TRUE returns from this helper and not from the test that called it, so the
    // first expectations of that test will fail too.
    ASSERT_TRUE(create_text_job(jobs(), b, "Source 1\n\nSource 2\n", machine_store()));
  }
  // The three files cover two TXT sources and one Markdown source, two of them sharing the folder
  // "sub". Tests reach them as file-1 to file-3 in path order.
  VelmoraJobBundle project_of_three() {
    fs::path folder = root_ / "proj";
    write_file(folder / "a.txt", "A one.\n\nA two.\n");
    write_file(folder / "sub" / "b.txt", "B one.\n");
    write_file(folder / "sub" / "c.md", "# C\n\nC body.\n");
    auto bundle = import_project_from_directory(jobs(), folder, jobs::machine_store());
    // EXPECT_TRUE is used because the fatal ASSERT macros need a function returning void. The
    // streamed error() is evaluated on failure only, when the result does hold an error; the
    // caller then gets an empty bundle.
    EXPECT_TRUE(bundle) << bundle.error();
    return bundle ? *bundle : VelmoraJobBundle{};
  }
};

TEST_F(EditingTest, TxtEditReplacesTheFilesBlocksAndStartsAfresh) {
  make_txt_job();
  auto bundle = update_txt_source_in_job(jobs(), "job-a", "file-1", "One.\n\nTwo.", jobs::machine_store());
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_EQ(bundle->document.blocks.size(), 2u);
  // Ids are built from the job id, the file id and a block number that counts from 1 again after
  // the edit, so the new blocks reuse the same id pattern rather than continuing from the replaced
  // ones.
  EXPECT_EQ(bundle->document.blocks[0].id, "document-job-a-file-1-block-1");
  EXPECT_EQ(bundle->document.blocks[1].order, 2u);
  ASSERT_EQ(bundle->segments.size(), 2u);
  EXPECT_EQ(bundle->segments[1].id, "document-job-a-file-1-block-2-segment-1");
  EXPECT_EQ(bundle->segments[1].order, 2u);
  // The file record lists its blocks by id, in order. This list has to be rebuilt together with
  // the blocks, or the file would point at blocks that no longer exist.
  EXPECT_EQ(bundle->document.files[0].block_ids,
            (std::vector<std::string>{"document-job-a-file-1-block-1", "document-job-a-file-1-block-2"}));
  EXPECT_TRUE(bundle->translation_files.empty());
  EXPECT_FALSE(bundle->job.last_error);
  EXPECT_EQ(read_file(job_dir("job-a") / "source.txt"), "One.\n\nTwo.");
  // Reading segments.json back shows that the returned bundle and the stored records agree, so a
  // caller may use the bundle without loading the job again.
  auto stored = read_segments_json(job_dir("job-a") / "segments.json", machine_store().tables);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, bundle->segments);

  // Text of white space alone is a valid edit, not an error. It leaves the file record in place
  // with no blocks, and source.txt keeps the exact bytes given, untrimmed.
  auto blank = update_txt_source_in_job(jobs(), "job-a", "file-1", "  \n \n", jobs::machine_store());
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_TRUE(blank->document.blocks.empty());
  EXPECT_TRUE(blank->document.files[0].block_ids.empty());
  EXPECT_EQ(read_file(job_dir("job-a") / "source.txt"), "  \n \n");
}

TEST_F(EditingTest, TxtEditRefusals) {
  make_txt_job();
  const std::string before = read_file(job_dir("job-a") / "segments.json");
  EXPECT_EQ(update_txt_source_in_job(jobs(), "job-zzz", "file-1", "x", jobs::machine_store()).error(),
            "项目不存在，无法编辑原文。");
  EXPECT_EQ(update_txt_source_in_job(jobs(), "job-a", "file-2", "x", jobs::machine_store()).error(),
            "当前文件不存在，无法编辑原文。");
  // The limit is counted in bytes and is inclusive: 5 * 1024 * 1024 = 5,242,880 is accepted below,
  // and one byte more is refused here.
  EXPECT_EQ(
      update_txt_source_in_job(jobs(), "job-a", "file-1", std::string(5'242'881, 'x'), jobs::machine_store()).error(),
      "文本超过 5 MB，当前原型暂不保存超长文本。");
  EXPECT_TRUE(update_txt_source_in_job(jobs(), "job-a", "file-1", std::string(5'242'880, 'x'), jobs::machine_store()));
  // The snapshot dates from before the edits, so a difference proves that the accepted text at the
  // limit reached the stored segments.
  EXPECT_NE(read_file(job_dir("job-a") / "segments.json"), before);

  VelmoraJobBundle md = make_text_job("job-md", 1, "1700000000001", "markdown");
  ASSERT_TRUE(create_text_job(jobs(), md, "x", machine_store()));
  EXPECT_EQ(update_txt_source_in_job(jobs(), "job-md", "file-1", "x", jobs::machine_store()).error(),
            "只有 TXT 文件支持直接编辑原文。");
  // file-1 of this project is a.txt, a TXT file, so the refusal comes from the number of files in
  // the job and not from the format.
  VelmoraJobBundle project = project_of_three();
  EXPECT_EQ(update_txt_source_in_job(jobs(), project.job.id, "file-1", "x", jobs::machine_store()).error(),
            "当前只支持编辑单文件 TXT 文档。");
}

TEST_F(EditingTest, DeletingTheMiddleFileRenumbersWhatRemains) {
  VelmoraJobBundle project = project_of_three();
  const std::string id = project.job.id;
  // Paths sort a.txt, sub/b.txt, sub/c.md: file-2 is sub/b.txt.
  ASSERT_TRUE(fs::exists(job_dir(id) / "sources" / "sub" / "b.txt"));
  auto result = delete_job_source_file(jobs(), id, "file-2", jobs::machine_store());
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->deleted_job);
  EXPECT_EQ(result->message, "文件已删除。");
  // The bundle is present only when the job survives the deletion; the single-file case further
  // down expects it to be empty.
  ASSERT_TRUE(result->bundle);
  const VelmoraJobBundle& b = *result->bundle;
  ASSERT_EQ(b.document.files.size(), 2u);
  // File ids are stable: the third file moves to index 1 but is still "file-3". Callers must look
  // a file up by id and not work out its position from the number.
  EXPECT_EQ(b.document.files[1].id, "file-3");
  for (std::size_t i = 0; i < b.document.blocks.size(); ++i) {
    // Block orders, unlike file ids, are closed up. Each must equal its index plus 1 across the
    // whole document, so a gap where the blocks of file-2 stood would fail here.
    EXPECT_EQ(b.document.blocks[i].order, i + 1);
    EXPECT_NE(b.document.blocks[i].file_id, "file-2");
  }
  for (std::size_t i = 0; i < b.segments.size(); ++i) EXPECT_EQ(b.segments[i].order, i + 1);
  EXPECT_EQ(b.job.file_count, 2u);
  EXPECT_FALSE(fs::exists(job_dir(id) / "sources" / "sub" / "b.txt"));
  EXPECT_TRUE(fs::exists(job_dir(id) / "sources" / "sub" / "c.md"));  // the folder still holds c.md

  // Deleting the same id twice is an error, since the ids of the remaining files do not shift down
  // to fill the gap.
  EXPECT_EQ(delete_job_source_file(jobs(), id, "file-2", jobs::machine_store()).error(), "当前文件不存在，无法删除。");
  EXPECT_EQ(delete_job_source_file(jobs(), "job-none", "file-1", jobs::machine_store()).error(),
            "项目不存在，无法删除文件。");
}

// An unsafe stored path dropped the file from the records and answered success, while its
// cached source stayed behind. Now the deletion is refused and nothing changes.
TEST_F(EditingTest, AnUnsafeStoredPathRefusesTheDeletionAndChangesNothing) {
  // The paths stand for a step to the parent, an absolute path, an empty component, a "."
  // component and an empty path. A project is imported anew for each, so one round cannot affect
  // the next.
  for (const char* unsafe : {"../keep.txt", "/keep.txt", "sub//b.txt", "sub/./b.txt", ""}) {
    SCOPED_TRACE(unsafe);
    VelmoraJobBundle project = project_of_three();
    const std::string id = project.job.id;
    // Seen from the job's "sources" folder, "../keep.txt" names exactly this file, so a deletion
    // that followed the stored path would remove it.
    write_file(job_dir(id) / "keep.txt", "outside sources");
    auto document = read_document_json(job_dir(id) / "document.json");
    ASSERT_TRUE(document);
    // The first file is file-1, a.txt on disk. Writing the document directly puts the bad path
    // into the stored record, which is where the deletion reads it from.
    document->files[0].relative_path = unsafe;
    ASSERT_TRUE(write_document_json(job_dir(id) / "document.json", *document, machine_store()));
    // The snapshot takes in the index as well as the job's own records, because a deletion also
    // changes the file count. Comparing whole files catches a partial update in any of the five.
    const std::vector<fs::path> records = {job_dir(id) / "document.json", job_dir(id) / "segments.json",
                                           job_dir(id) / "translation_revisions.json",
                                           job_dir(id) / "translation_files.json", jobs_dir() / "index.json"};
    std::vector<std::string> before;
    for (const fs::path& p : records) before.push_back(read_file(p));

    auto result = delete_job_source_file(jobs(), id, "file-1", jobs::machine_store());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "文件相对路径不安全。");
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(read_file(records[i]), before[i]) << records[i];
    EXPECT_EQ(read_file(job_dir(id) / "keep.txt"), "outside sources");
    EXPECT_TRUE(fs::exists(job_dir(id) / "sources" / "a.txt"));
  }
}

TEST_F(EditingTest, DeletingTheOnlyFileDeletesTheJob) {
  make_txt_job();
  // The file id is checked before the single-file rule applies. Otherwise a wrong id on a one-file
  // job would remove the whole job.
  EXPECT_EQ(delete_job_source_file(jobs(), "job-a", "file-9", jobs::machine_store()).error(),
            "当前文件不存在，无法删除。");
  EXPECT_TRUE(fs::exists(job_dir("job-a")));
  auto result = delete_job_source_file(jobs(), "job-a", "file-1", jobs::machine_store());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->deleted_job);
  EXPECT_FALSE(result->bundle);
  EXPECT_EQ(result->message, "项目只包含一个文件，已删除整个项目。");
  EXPECT_TRUE(result->jobs.empty());
}

TEST_F(EditingTest, ChangingTheTargetKeepsTranslationsAsARevision) {
  // Three finished segments and one skipped one show which states a language change resets. The
  // first block carries a translation of its own, so that the reset of blocks is tested beside
  // that of segments.
  VelmoraJobBundle b = make_text_job("job-a", 4);
  for (int i = 0; i < 3; ++i) {
    b.segments[i].status = "done";
    b.segments[i].translated_text = "译文 " + std::to_string(i);
  }
  b.segments[3].status = "skipped";
  b.document.blocks[0].status = "done";
  b.document.blocks[0].translated_text = "译文 0";
  ASSERT_TRUE(create_text_job(jobs(), b, "x", machine_store()));

  auto changed =
      set_job_file_languages(jobs(), "job-a", "file-1", std::string_view(" en "), "ja", jobs::machine_store());
  ASSERT_TRUE(changed) << changed.error();
  // One change makes one revision for the job, however many segments it covers, while each
  // translated segment also gets its own history entry.
  ASSERT_EQ(changed->translation_revisions.size(), 1u);
  EXPECT_EQ(changed->translation_revisions[0].reason, "language-change");
  for (int i = 0; i < 3; ++i) {
    const Segment& s = changed->segments[i];
    EXPECT_EQ(s.status, "pending");
    EXPECT_FALSE(s.translated_text);
    ASSERT_EQ(s.translation_history.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for the prefix "run-". A
    // missing run id becomes an empty string, gives npos and fails.
    EXPECT_EQ(s.translation_history[0].run_id.value_or("").rfind("run-", 0), 0u);
    EXPECT_EQ(s.target_lang, "ja");
  }
  // A skipped segment has no translation to retire, and going back to "pending" would put it in
  // line for translation again.
  EXPECT_EQ(changed->segments[3].status, "skipped");
  EXPECT_EQ(changed->document.blocks[0].status, "pending");
  EXPECT_FALSE(changed->document.blocks[0].translated_text);
  EXPECT_EQ(changed->document.target_lang, "ja");
  EXPECT_EQ(changed->job.target_lang, "ja");

  // The same pair again: nothing more is kept, the files are still written.
  auto same = set_job_file_languages(jobs(), "job-a", "file-1", std::string_view("en"), "ja", jobs::machine_store());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->translation_revisions.size(), 1u);
  EXPECT_EQ(same->segments[0].translation_history.size(), 1u);

  // The source name is trimmed first, and then exactly "auto" is stored as no language at all.
  // Code that reads source_lang must take an empty value to mean detection.
  auto auto_source =
      set_job_file_languages(jobs(), "job-a", "file-1", std::string_view(" auto "), "ja", jobs::machine_store());
  ASSERT_TRUE(auto_source);
  EXPECT_FALSE(auto_source->document.files[0].source_lang);
  EXPECT_FALSE(auto_source->document.source_lang);  // one file: the document follows it
  // The comparison with "auto" is case-sensitive, so "Auto" is kept as if it were the name of a
  // language.
  auto capital =
      set_job_file_languages(jobs(), "job-a", "file-1", std::string_view("Auto"), "ja", jobs::machine_store());
  EXPECT_EQ(capital->document.files[0].source_lang, "Auto");

  // "auto" has a meaning for the source only. As a target it counts as no choice and is refused.
  EXPECT_EQ(set_job_file_languages(jobs(), "job-a", "file-1", std::nullopt, "auto", jobs::machine_store()).error(),
            "请选择目标语言。");
  // The job's files are read before the index is searched: a folder the index does not list.
  fs::copy(job_dir("job-a"), job_dir("job-x"), fs::copy_options::recursive);
  EXPECT_EQ(set_job_file_languages(jobs(), "job-x", "file-1", std::nullopt, "ja", jobs::machine_store()).error(),
            "项目索引不存在，无法保存语言设置。");
  EXPECT_EQ(set_job_file_languages(jobs(), "job-a", "file-7", std::nullopt, "ja", jobs::machine_store()).error(),
            "当前文件不存在，无法保存语言设置。");
}

TEST_F(EditingTest, DocumentTargetFollowsOnlyWhenAllFilesAgree) {
  VelmoraJobBundle project = project_of_three();
  const std::string id = project.job.id;
  // With one of three files on "ja", the document keeps the "zh-CN" it had from the import. It
  // moves to "ja", and the job with it, once file-3 has changed as well.
  auto one = set_job_file_languages(jobs(), id, "file-1", std::string_view("en"), "ja", jobs::machine_store());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->document.target_lang, "zh-CN");
  ASSERT_TRUE(set_job_file_languages(jobs(), id, "file-2", std::string_view("en"), "ja", jobs::machine_store()));
  auto all = set_job_file_languages(jobs(), id, "file-3", std::string_view("en"), "ja", jobs::machine_store());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->document.target_lang, "ja");
  EXPECT_EQ(all->job.target_lang, "ja");
  EXPECT_TRUE(all->translation_revisions.empty());  // nothing was translated
}

}  // namespace
}  // namespace velmora::jobs
