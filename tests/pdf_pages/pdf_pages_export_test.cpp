/*
 * Exercises the export of a job's translated PDF: which output pages come from page files and
 * which from the source, where the merged file lands, and what stays untouched when a step fails.
 * Tests lay down page files and a saved page state by hand before exporting, since the state's
 * records decide which page files are taken. An export first merges into exports/translated.pdf in
 * the job folder and then copies that file to the chosen target, so many checks look at both. Some
 * tests call the export functions directly; others send request lines through the command runner
 * and compare its answers.
 */
#include <gtest/gtest.h>

#include "velmora_jobs/import_invoke_support.h"
#include "pdf_pages_job_support.h"
#include "pdf_pages/pdf_export.h"
#include "pdf_pages/pdf_files.h"
#include "shared/small_volume.h"
#include "shared/machine_store.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using jobs::testing_support::read_file;
using jobs::testing_support::write_file;

// Fixture whose job holds four imported pages reading "Source 1" to "Source 4". The pages inherit
// their properties from the page tree, so a merge that lost that tree would show up as missing
// text.
class PdfExportTest : public PdfJobTest {
 protected:
  // The base has to run first, because the import works through the app and the tables it
  // prepares. A fatal failure inside import_pdf only leaves that helper, but gtest then skips the
  // test body.
  void SetUp() override {
    PdfJobTest::SetUp();
    import_pdf(4, /*inherited=*/true);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // export the caller goes on with an empty result, so its later checks may fail as well.
  jobs::ExportJobFileResult exported(const fs::path& target, std::optional<std::string> lang = std::nullopt) {
    auto result = export_velmora_translated_pdf(app(), job_id_, lang, target.string());
    EXPECT_TRUE(result) << result.error();
    return result ? *result : jobs::ExportJobFileResult{};
  }
  // Entry 0 is page 1. The loop runs to the file's own page count, so a missing or extra page
  // makes the vector's length differ from the expected one.
  std::vector<std::string> texts(const fs::path& pdf) {
    std::vector<std::string> out;
    for (int page = 1; page <= qpdf_page_count(pdf); ++page) out.push_back(page_text(pdf, page));
    return out;
  }
};

TEST_F(PdfExportTest, UntranslatedJobExportsTheSourcePages) {
  // The test makes neither folder, so the export has to create the whole path.
  fs::path target = root_ / "out" / "deeper" / "book.zh.pdf";
  jobs::ExportJobFileResult result = exported(target);
  EXPECT_EQ(texts(target), (std::vector<std::string>{"Source 1", "Source 2", "Source 3", "Source 4"}));
  EXPECT_EQ(result.kind, "translation");
  // Only the target is counted, although the export also leaves its merged copy in the job folder.
  EXPECT_EQ(result.files_written, 1u);
  EXPECT_EQ(result.bytes_written, fs::file_size(target));
  // Nothing in it is translated, and the answer says so.
  EXPECT_EQ(result.message, kExportedOnlySource);
  EXPECT_EQ(result.target_path, target.string());
  EXPECT_TRUE(result.job.exported_at);
  // One timestamp serves as both export and update time, and the job index must carry the same
  // value.
  EXPECT_EQ(result.job.exported_at, result.job.updated_at);
  EXPECT_EQ(summary().exported_at, result.job.exported_at);
  EXPECT_EQ(read_file(dir_ / "exports" / "translated.pdf"), read_file(target));
}

TEST_F(PdfExportTest, PartlyAndFullyTranslatedJobsTakeTheirPageFiles) {
  // Page 4 gets a file but no record in the first state, which tells apart "a file exists" from
  // "the page is translated".
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  put_page("pdf-pages/zh-CN/page-0003.pdf", "Old Chinese 3");
  put_page("translated-pages/zh-CN/page-0004.pdf", "Unrecorded 4");
  // Page 2 has two records, a failed one followed by a translated one. The failed one must not
  // hide the other.
  PdfPageTranslation failed_first = translated_record(2, std::nullopt);
  failed_first.status = PageStatus::Failed;
  // Page 3's record names a file that does not exist, so its page has to be found in the older
  // pdf-pages folder.
  save_state(
      4, {failed_first, translated_record(2, std::nullopt), translated_record(3, "translated-pages/zh-CN/gone.pdf")});
  fs::path target = root_ / "partly.pdf";
  exported(target);
  // Page 1 has neither record nor file and page 4 has no record, so both come from the source.
  EXPECT_EQ(texts(target), (std::vector<std::string>{"Source 1", "Chinese 2", "Old Chinese 3", "Source 4"}));

  // Every page translated, the records out of order; the export replaces the file there.
  put_page("translated-pages/zh-CN/page-0001.pdf", "Chinese 1");
  put_page("translated-pages/zh-CN/page-0003.pdf", "Chinese 3");
  save_state(4, {translated_record(4, std::nullopt), translated_record(2, std::nullopt),
                 translated_record(1, std::nullopt), translated_record(3, std::nullopt)});
  write_file(target, "an older export");
  jobs::ExportJobFileResult result = exported(target);
  // Page 3 now has a file in both folders, and the one in translated-pages wins over "Old Chinese
  // 3". Page 4 is the same file as before, taken this time because a record names the page.
  EXPECT_EQ(texts(target), (std::vector<std::string>{"Chinese 1", "Chinese 2", "Chinese 3", "Unrecorded 4"}));
  EXPECT_EQ(result.message, "翻译后 PDF 已导出。");
  EXPECT_EQ(result.bytes_written, fs::file_size(target));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) entries += e.path().filename() == "partly.pdf";
  EXPECT_EQ(entries, 1u);
}

TEST_F(PdfExportTest, FailuresKeepWhatWasDoneBefore) {
  // A page file that is not a PDF fails the whole export before anything is written.
  write_file(dir_ / "translated-pages/zh-CN/page-0001.pdf", "not a pdf");
  // The record is what makes the export open the broken file; without it page 1 would come from
  // the source.
  save_state(4, {translated_record(1, std::nullopt)});
  auto broken = export_velmora_translated_pdf(app(), job_id_, std::nullopt, (root_ / "a.pdf").string());
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix. The text after the colon comes from the PDF reader
  // and is left open.
  EXPECT_EQ(
      broken.error().rfind("无法读取 PDF 页面 " + (dir_ / "translated-pages/zh-CN/page-0001.pdf").string() + ": ", 0),
      0u)
      << broken.error();
  EXPECT_FALSE(fs::exists(root_ / "a.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "exports" / "translated.pdf"));
  // Dropping the record lets the merge succeed, so the next failure can only come from the target.
  save_state(4, {});

  // A file in the way of the chosen folder.
  write_file(root_ / "blocked", "file");
  auto blocked = export_velmora_translated_pdf(app(), job_id_, std::nullopt, (root_ / "blocked/x/a.pdf").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("无法创建导出目录: ", 0), 0u) << blocked.error();
  // The merge finished before the target's folder failed, so the job's own copy exists although
  // the user got no file.
  EXPECT_TRUE(fs::exists(dir_ / "exports" / "translated.pdf"));

  // A job the index no longer lists fails at the bundle load, before anything is written.
  auto index = jobs::read_job_index(jobs_dir(), jobs::machine_store());
  ASSERT_TRUE(index);
  // Only the index changes: its single entry is put back under another id, while the job's folder
  // and source stay in place. The lookup must therefore fail on the index, not on a missing file.
  jobs::VelmoraJobSummary kept = index->jobs.front();
  index->jobs.clear();
  kept.id = "job-other";
  index->jobs.push_back(kept);
  ASSERT_TRUE(jobs::write_job_index(jobs_dir(), *index, jobs::app_store(app())));
  auto vanished = export_velmora_translated_pdf(app(), job_id_, std::nullopt, (root_ / "b.pdf").string());
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "项目不存在。");
  EXPECT_FALSE(fs::exists(root_ / "b.pdf"));
}

// A page file that is a link leading out of the job folder (or lies below a linked folder) is
// not taken into the export: the page comes from the source.
TEST_F(PdfExportTest, PageFilesLinkedFromOutsideTheJobAreNotExported) {
  write_labelled_pdf(root_ / "outside" / "p.pdf", {"Outside"});
  // A link does not create its parent folder, so that has to exist first. For page 2 the file
  // itself is the link.
  fs::create_directories(dir_ / "translated-pages/zh-CN");
  fs::create_symlink(root_ / "outside" / "p.pdf", dir_ / "translated-pages/zh-CN/page-0002.pdf");
  // Here the whole folder is the link, and page-0003.pdf below it is an ordinary file. Checking
  // only the last path component would miss this case.
  fs::create_symlink(root_ / "outside", dir_ / "pdf-pages");
  write_labelled_pdf(root_ / "outside" / "page-0003.pdf", {"Outside 3"});
  // An ordinary file for comparison: it shows that the records are honoured and that only the
  // linked pages fall back to the source.
  put_page("translated-pages/zh-CN/page-0004.pdf", "Chinese 4");
  save_state(4, {translated_record(2, std::nullopt), translated_record(3, "pdf-pages/page-0003.pdf"),
                 translated_record(4, std::nullopt)});
  fs::path target = root_ / "linked.pdf";
  exported(target);
  EXPECT_EQ(texts(target), (std::vector<std::string>{"Source 1", "Source 2", "Source 3", "Chinese 4"}));
}

TEST_F(PdfExportTest, FileCommands) {
  auto before = get_velmora_pdf_assets(app(), job_id_);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->source_pdf, (dir_ / "source.pdf").string());
  EXPECT_FALSE(before->translated_pdf);
  // The missing export is written as an explicit null, not left out. The expected path goes
  // through the JSON writer too, so that it is escaped in the same way.
  EXPECT_EQ(
      json::write_text(*before, json::Style::Compact),
      "{\"sourcePdf\":" + json::to_string(json::Value((dir_ / "source.pdf").string())) + ",\"translatedPdf\":null}");
  exported(root_ / "x.pdf");
  auto after = get_velmora_pdf_assets(app(), job_id_);
  ASSERT_TRUE(after);
  // This is the job's own merged copy, not the x.pdf the user chose.
  EXPECT_EQ(after->translated_pdf, (dir_ / "exports" / "translated.pdf").string());

  auto bytes = read_velmora_pdf_bytes(app(), job_id_, "source");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_file(dir_ / "source.pdf"));
  struct Case {
    std::string kind;
    std::string message;
  };
  // Kinds are matched by exact case: "Translated" is refused, while the command runner test below
  // reads "translated".
  for (const Case& c : {Case{"Translated", "未知的 PDF 类型: Translated"}, Case{"", "未知的 PDF 类型: "}}) {
    auto r = read_velmora_pdf_bytes(app(), job_id_, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // Without the source the two functions fail differently: the assets answer with a general
  // message, the byte reader with the path it tried.
  fs::remove(dir_ / "source.pdf");
  auto gone = get_velmora_pdf_assets(app(), job_id_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "项目缓存里找不到源 PDF。");
  auto gone_bytes = read_velmora_pdf_bytes(app(), job_id_, "source");
  ASSERT_FALSE(gone_bytes);
  EXPECT_EQ(gone_bytes.error(), "文件不存在: " + (dir_ / "source.pdf").string());
}

// Through the program's command runner: the registered handlers, their argument keys and the
// raw byte answers.
TEST_F(PdfExportTest, CommandsAnswerThroughTheCommandRunner) {
  using jobs::testing_support::at;
  using jobs::testing_support::invoke;
  using jobs::testing_support::request;
  using jobs::testing_support::str;
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  save_state(4, {translated_record(2, std::nullopt)});
  fs::path target = root_ / "cli" / "out.pdf";
  // Adds the job id to a command's own arguments. The object is taken by value, so each request
  // starts from a fresh one.
  auto id = [&](json::Object more = {}) {
    more.emplace("jobId", json::Value(job_id_));
    return more;
  };
  // The order matters: the assets and the "translated" bytes exist only once the export, the first
  // request, has run. Answers come back in the same order, so the indexes below follow this list.
  std::string lines =
      request("export_velmora_translated_pdf", id({{"targetPath", json::Value(target.string())}})) +
      request("get_velmora_pdf_assets", id()) +
      request("read_velmora_pdf_bytes", id({{"kind", json::Value("translated")}})) +
      request("render_velmora_pdf_page_as_png",
              id({{"kind", json::Value("source")}, {"pageIndex", json::Value(0)}, {"targetWidth", json::Value(150)}})) +
      request("render_velmora_pdf_translated_page_as_png", id({{"pageNumber", json::Value(1)},
                                                               {"targetLang", json::Value(nullptr)},
                                                               {"targetWidth", json::Value(720)}})) +
      request("get_velmora_pdf_page_status", id({{"targetLang", json::Value("zh-CN")}})) +
      request("repair_velmora_pdf_job", id());
  auto answers = invoke(root_, lines);
  ASSERT_EQ(answers.size(), 7u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  EXPECT_EQ(str(at(*answers[0].ok, {"message"})), "翻译后 PDF 已导出。");
  EXPECT_EQ(texts(target), (std::vector<std::string>{"Source 1", "Chinese 2", "Source 3", "Source 4"}));
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  EXPECT_EQ(str(at(*answers[1].ok, {"translatedPdf"})), (dir_ / "exports" / "translated.pdf").string());
  // Byte answers carry their length and digest instead of "ok".
  std::vector<json::Value> raw;
  // The same answers are read again as raw lines, one JSON value each, because the byte answers
  // have no "ok" to look at.
  std::ifstream out(root_ / "invoke-out.txt", std::ios::binary);
  for (std::string line; std::getline(out, line);) raw.push_back(*json::parse(line));
  ASSERT_EQ(raw.size(), 7u);
  // Request 2 read the job's merged copy, and the target is a byte copy of that, so the sizes
  // agree.
  EXPECT_EQ(at(raw[2], {"bytes"}), json::Value(static_cast<std::uint64_t>(fs::file_size(target))));
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
  EXPECT_EQ(str(at(raw[2], {"sha256"})).size(), 64u);
  EXPECT_TRUE(at(raw[3], {"bytes"}).is_number());
  // Page 1 has no translated record, only page 2 has, so rendering its translation is an error and
  // not a picture of the source page.
  EXPECT_EQ(answers[4].err, "第 1 页还没有译文 PDF。");
  ASSERT_TRUE(answers[5].ok) << answers[5].err;
  EXPECT_EQ(str(at(*answers[5].ok, {"pages", 0, "status"})), "translated");
  ASSERT_TRUE(answers[6].ok) << answers[6].err;
  EXPECT_EQ(at(*answers[6].ok, {"recoverable"}), json::Value(true));
}

// Pages whose content is incompressible text, so that the merged file is about `bytes` large.
std::string heavy_pdf_bytes(int pages, std::size_t bytes) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // A fixed seed gives the same bytes on each run, so the sizes the full-disk test relies on do
  // not vary.
  std::uint32_t seed = 7;
  for (int i = 0; i < pages; ++i) {
    // The closing % starts a PDF comment that runs to the end of the line, so the noise is neither
    // drawn nor extracted as text.
    std::string content = "BT /F1 24 Tf 72 700 Td (Source " + std::to_string(i + 1) + ") Tj ET\n%";
    // Printable noise in a comment: deflate cannot shrink it by much.
    for (std::size_t n = 0; n < bytes / pages; ++n) {
      // The multiplication wraps at 32 bits, which is well defined for unsigned values. The upper
      // half is used because the low bits of such a generator repeat quickly. From seed 7 the
      // first value is 3429651764; shifted by 16 that is 52332, modulo 90 it is 42, and '!' plus
      // 42 is 'K'.
      seed = seed * 1103515245u + 12345u;
      // The range is '!' to 'z', so no line break can end the comment early.
      content += static_cast<char>('!' + (seed >> 16) % 90);
    }
    // Ends the comment. It is added before the length is taken, so /Length covers it and
    // "endstream" starts on its own line.
    content += "\n";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  return pdf_from_objects(objects);
}

// The export on a nearly full disk answered ok and left the user's earlier export cut to what
// fit (65,536, 8,192 or 0 bytes), because the merged file's writes went unchecked and the short
// file was then copied over the target. Data folder and target share a small tmpfs here.
TEST_F(PdfJobTest, AnExportOnAFullDiskFailsNamingItAndKeepsTheEarlierExport) {
  std::string why;
  auto volume = velmora::test::SmallVolume::mount(root_ / "data", 1 << 20, why);
  // Not each machine lets a test mount a volume; the reason is reported as a skip.
  if (!volume) GTEST_SKIP() << why;
  // The source lies outside the volume, so only the job's files and the target use up its 1 MiB.
  const fs::path source = root_ / "import" / "book.pdf";
  write_bytes(source, heavy_pdf_bytes(3, 180'000));
  auto bundle = jobs::import_document_from_path(app(), jobs(), source, pdf_hooks(), jobs::machine_store());
  ASSERT_TRUE(bundle) << bundle.error();
  // put_page, save_state and summary work on these two members, which import_pdf would otherwise
  // have set.
  job_id_ = bundle->job.id;
  dir_ = job_dir(job_id_);
  const fs::path target = root_ / "data" / "out" / "book.zh.pdf";
  auto first = export_velmora_translated_pdf(app(), job_id_, std::nullopt, target.string());
  ASSERT_TRUE(first) << first.error();
  // Shows that the noise survived compression. Were the export small, the space left below could
  // hold it and nothing would fail.
  ASSERT_GT(fs::file_size(target), 120'000u);
  const std::string good = read_file(target);
  const std::string kept = read_file(dir_ / "exports" / "translated.pdf");
  // The next export would differ: page 2 has a translation.
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  save_state(3, {translated_record(2, std::nullopt)});

  // The next export still carries two heavy pages of 60,000 random characters. With 90 possible
  // characters each needs about 6.5 bits, so the pages stay near 97,000 bytes even when
  // compressed, more than the largest space left here.
  for (std::uint64_t left : {std::uint64_t{65'536}, std::uint64_t{8'192}, std::uint64_t{0}}) {
    SCOPED_TRACE(left);
    volume->fill_leaving(left);
    auto full = export_velmora_translated_pdf(app(), job_id_, std::nullopt, target.string());
    ASSERT_FALSE(full) << "answered ok on a full disk";
    // The prefix belongs to the merge, so the export stopped before its copy to the target began.
    EXPECT_EQ(full.error(), "无法写入完整译文 PDF: 磁盘空间不足：" + volume->folder().string() +
                                " 所在的磁盘已满，请释放一些空间后重试。");
    EXPECT_EQ(read_file(target), good);
    EXPECT_EQ(read_file(dir_ / "exports" / "translated.pdf"), kept);
    // Only the earlier export may be in the folder; a second entry would be a leftover temporary
    // file.
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++beside;
    EXPECT_EQ(beside, 1u);
    // Frees the space again, so that each round, and the export after the loop, starts from the
    // same state.
    volume->empty_filler();
  }
  // The same request succeeds once there is room, so nothing but the disk stood in its way.
  auto again = export_velmora_translated_pdf(app(), job_id_, std::nullopt, target.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(page_text(target, 2), "Chinese 2");
}

// The copy to the user's target goes through the environment's replacement: when it fails (here
// the disk fills between the merge and the copy), the target keeps its earlier export.
TEST_F(PdfExportTest, AFailedCopyLeavesTheTargetAsItWas) {
  const fs::path target = root_ / "book.pdf";
  exported(target);
  const std::string good = read_file(target);
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  save_state(4, {translated_record(2, std::nullopt)});
  // Stands in for the environment's file replacement and fails for the target alone. Other paths,
  // the merged file in exports among them, go through the real one, so the merge succeeds and the
  // failure falls on the copy.
  app_->settings().replace_file_with(
      [&](const fs::path& path, const auto& produce,
          const files::ReplaceOptions& options) -> std::expected<void, files::ReplaceFailure> {
        if (path == target)
          return std::unexpected(
              files::ReplaceFailure{files::ReplaceStep::WriteTemporary, path, ENOSPC, files::disk_full_text(path)});
        return platform::process_environment().replace_file_pieces(path, produce, options);
      });
  auto failed = export_velmora_translated_pdf(app(), job_id_, std::nullopt, target.string());
  ASSERT_FALSE(failed);
  // The prefix names the copy step, unlike the merge's prefix in the full-disk test.
  EXPECT_EQ(failed.error().rfind("复制翻译后 PDF 失败: 磁盘空间不足：", 0), 0u) << failed.error();
  EXPECT_EQ(read_file(target), good);
}

// A refused target still cost the job its last export: exports/translated.pdf was merged and
// rewritten before the target was checked.
TEST_F(PdfExportTest, ARefusedTargetLeavesTheLastExportAsItWas) {
  using jobs::testing_support::invoke;
  using jobs::testing_support::request;
  // Leaves a last export in the job folder, the one the refused requests must not touch.
  exported(root_ / "first.pdf");
  const std::string before = read_file(dir_ / "exports" / "translated.pdf");
  // A merge now would differ: page 2 has a translation.
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  save_state(4, {translated_record(2, std::nullopt)});
  fs::create_directories(root_ / "a-folder.pdf");
  struct Case {
    std::string target;
    std::string error;
  };
  const std::string inside = (jobs_dir() / "x.pdf").string();
  const std::string folder = (root_ / "a-folder.pdf").string();
  // One target for each refusal: a relative path, a path inside the application's data, and an
  // existing entry that is not a regular file.
  const Case cases[] = {{"out.pdf", "导出路径必须是绝对路径: out.pdf"},
                        {inside, "导出路径不能位于应用数据文件夹内: " + inside},
                        {folder, "导出目标已存在且不是普通文件: " + folder}};
  std::string lines;
  for (const Case& c : cases) {
    lines += request("export_velmora_translated_pdf",
                     {{"jobId", json::Value(job_id_)}, {"targetPath", json::Value(c.target)}});
  }
  auto answers = invoke(root_, lines);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i].err, cases[i].error);
  EXPECT_EQ(read_file(dir_ / "exports" / "translated.pdf"), before);
  EXPECT_FALSE(fs::exists(jobs_dir() / "x.pdf"));
}

// Links planted in a job folder were followed: source.pdf linked to a secret was answered
// whole by read_velmora_pdf_bytes, linked to another PDF it was translated and sent to the
// server, and translated-pages/<lang> or exports linked elsewhere made a run or an export
// write there.
TEST_F(PdfExportTest, LinksPlantedInTheJobFolderAreNotFollowed) {
  using jobs::testing_support::invoke;
  using jobs::testing_support::request;
  const fs::path outside = root_ / "outside";
  write_file(outside / "secret.txt", "secret");
  write_labelled_pdf(outside / "other.pdf", {"Other"});
  fs::create_directories(outside / "pages");
  fs::create_directories(outside / "exports");
  auto args = [&](json::Object more = {}) {
    more.emplace("jobId", json::Value(job_id_));
    return more;
  };
  // The cases using this request expect an error about links and not about a connection, so the
  // refusal has to come before the server is reached.
  const std::string translate =
      request("translate_velmora_pdf_pages", args({{"pageSelection", json::Value("1")},
                                                   {"targetLang", json::Value("zh-CN")},
                                                   {"rwkvBaseUrl", json::Value("http://127.0.0.1:9")}}));
  const std::string export_pdf =
      request("export_velmora_translated_pdf", args({{"targetPath", json::Value((root_ / "out.pdf").string())}}));
  const std::string linked_source = "项目文件不能是符号链接: source.pdf";
  struct Case {
    std::string name;
    fs::path link;    // in the job folder
    fs::path target;  // outside the data folder
    std::string line;
    std::string error;
  };
  // In the cases on source.pdf the link would be read through; in the last two, output would be
  // written through it. The page folder case carries the system's text for ELOOP, the other
  // refusals a message naming the path in the job folder.
  const Case cases[] = {
      {"bytes of a linked secret", "source.pdf", outside / "secret.txt",
       request("read_velmora_pdf_bytes", args({{"kind", json::Value("source")}})), linked_source},
      {"assets", "source.pdf", outside / "secret.txt", request("get_velmora_pdf_assets", args()), linked_source},
      {"page count", "source.pdf", outside / "other.pdf",
       request("count_velmora_pdf_pages", args({{"kind", json::Value("source")}})), linked_source},
      {"snapshot", "source.pdf", outside / "other.pdf", request("get_velmora_pdf_snapshot", args()), linked_source},
      {"a run of another PDF", "source.pdf", outside / "other.pdf", translate, linked_source},
      {"an export of another PDF", "source.pdf", outside / "other.pdf", export_pdf, linked_source},
      {"a run writing its pages elsewhere", "translated-pages/zh-CN", outside / "pages", translate,
       "无法创建 PDF 页译文目录: Too many levels of symbolic links"},
      {"an export merged elsewhere", "exports", outside / "exports", export_pdf,
       "项目文件不能是符号链接: exports/translated.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path planted = dir_ / c.link;
    const fs::path moved = root_ / "moved";
    fs::create_directories(planted.parent_path());
    // symlink_status looks at the entry itself and does not follow a link. What is there is moved
    // aside and not deleted, because later cases need the real source.pdf again.
    if (fs::exists(fs::symlink_status(planted))) fs::rename(planted, moved);
    fs::create_symlink(c.target, planted);
    auto answers = invoke(root_, c.line);
    // Removes the link, not what it points to. The original is put back before the first ASSERT,
    // which could otherwise leave the test with the job folder changed.
    fs::remove(planted);
    if (fs::exists(fs::symlink_status(moved))) fs::rename(moved, planted);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].err, c.error);
  }
  // Covers all cases at once: the linked file is unchanged, no page or export was written behind a
  // link, and the user's target was never made.
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  EXPECT_TRUE(fs::is_empty(outside / "pages"));
  EXPECT_TRUE(fs::is_empty(outside / "exports"));
  EXPECT_FALSE(fs::exists(root_ / "out.pdf"));
  // With nothing planted, the same requests reach their own checks again.
  auto answers = invoke(root_, request("read_velmora_pdf_bytes", args({{"kind", json::Value("source")}})));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].err.empty()) << answers[0].err;
}

}  // namespace
}  // namespace velmora::pdf_pages
