// The targets the exports refuse and the ones they replace, the same for the text export and
// the translated PDF export, through the program's command runner.
#include <gtest/gtest.h>

#include "import_invoke_support.h"
#include "pdf_pages/pdf_pages_job_support.h"
#include "platform/replace_file.h"
#include "velmora_jobs/export/export_target.h"
#include "velmora_jobs/store/job_creation.h"
#include "shared/ended_process.h"
#include "shared/machine_store.h"
#include "shared/small_volume.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using jobs::testing_support::invoke;
using jobs::testing_support::read_file;
using jobs::testing_support::request;
using jobs::testing_support::str;
using jobs::testing_support::write_file;

class ExportTargetTest : public PdfJobTest {
 protected:
  void SetUp() override {
    PdfJobTest::SetUp();
    import_pdf(2);
    jobs::VelmoraJobBundle b = jobs::testing_support::make_text_job("job-text", 2);
    for (jobs::Segment& s : b.segments) {
      s.status = "done";
      s.translated_text = "中文" + std::to_string(s.order);
      s.file_id = "file-1";
    }
    ASSERT_TRUE(jobs::create_text_job(jobs(), b, "Source 1\n\nSource 2", jobs::machine_store()));
  }
  std::string text_export(const std::string& target) {
    return request("export_velmora_job_file", {{"jobId", json::Value("job-text")},
                                               {"fileId", json::Value("file-1")},
                                               {"kind", json::Value("translation")},
                                               {"targetPath", json::Value(target)}});
  }
  std::string pdf_export(const std::string& target) {
    return request("export_velmora_translated_pdf",
                   {{"jobId", json::Value(job_id_)}, {"targetPath", json::Value(target)}});
  }
};

// The PDF export checked nothing: a NUL cut the name and reported success, a relative path
// wrote into the working folder, the job's own source.pdf was overwritten. The text export
// wrote through a link and took the job's source.txt. Both refuse alike now.
TEST_F(ExportTargetTest, BothExportsRefuseAndReplaceTheSameTargets) {
  const fs::path outside = root_ / "outside";
  write_file(outside / "passwd.txt", "root:x:0:0");
  write_file(outside / "passwd.pdf", "root:x:0:0");
  fs::create_directories(root_ / "folder.txt");
  fs::create_directories(root_ / "folder.pdf");
  fs::create_symlink(outside / "passwd.txt", root_ / "link.txt");
  fs::create_symlink(outside / "passwd.pdf", root_ / "link.pdf");
  fs::create_symlink(data_dir_, root_ / "linked-data");
  fs::create_symlink(job_dir("job-text") / "source.txt", root_ / "into-data.txt");
  fs::create_symlink(dir_ / "source.pdf", root_ / "into-data.pdf");
  write_file(root_ / "existing.txt", std::string(5000, 'o'));
  write_file(root_ / "existing.pdf", std::string(500000, 'o'));
  const std::string source_txt = read_file(job_dir("job-text") / "source.txt");
  const std::string source_pdf = read_file(dir_ / "source.pdf");

  struct Case {
    const char* name;
    std::string target;            // without its extension
    std::optional<std::string> refusal;  // the message before the target, or success
  };
  const std::string nul = (root_ / "cut").string() + std::string(1, '\0');
  const Case cases[] = {
      {"a NUL in the path", nul, "路径不能包含空字符。"},
      {"a relative path", "relative/out", "导出路径必须是绝对路径: "},
      {"a folder", (root_ / "folder").string(), "导出目标已存在且不是普通文件: "},
      {"the job's own source", "", "导出路径不能位于应用数据文件夹内: "},
      {"inside the data folder through a linked parent", (root_ / "linked-data" / "jobs" / "new").string(),
       "导出路径不能位于应用数据文件夹内: "},
      {"a link outside that points into the data folder", (root_ / "into-data").string(),
       "导出路径不能位于应用数据文件夹内: "},
      {"a link to a file outside", (root_ / "link").string(), std::nullopt},
      {"a new file in new folders", (root_ / "new" / "deeper" / "out").string(), std::nullopt},
      {"an existing regular file", (root_ / "existing").string(), std::nullopt},
  };
  auto target_of = [&](const Case& c, bool pdf) {
    if (std::string_view(c.name) == "the job's own source") {
      return pdf ? (dir_ / "source.pdf").string() : (job_dir("job-text") / "source.txt").string();
    }
    // The NUL case names "cut\0.txt": the system would have opened "cut".
    return c.target + (pdf ? ".pdf" : ".txt");
  };
  std::string lines;
  for (const Case& c : cases) lines += text_export(target_of(c, false)) + pdf_export(target_of(c, true));
  auto answers = invoke(root_, lines);
  ASSERT_EQ(answers.size(), 2 * std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    for (bool pdf : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pdf ? " (PDF)" : " (text)"));
      const jobs::testing_support::InvokeAnswer& a = answers[2 * i + (pdf ? 1 : 0)];
      const std::string target = target_of(c, pdf);
      if (c.refusal) {
        EXPECT_FALSE(a.ok);
        const bool bare = std::string_view(c.name) == "a NUL in the path";
        EXPECT_EQ(a.err, bare ? *c.refusal : *c.refusal + target);
        continue;
      }
      ASSERT_TRUE(a.ok) << a.err;
      EXPECT_EQ(str(jobs::testing_support::at(*a.ok, {"targetPath"})), target);
      EXPECT_FALSE(fs::is_symlink(target));
      if (pdf) {
        ASSERT_EQ(qpdf_page_count(target), 2);
        EXPECT_EQ(page_text(target, 2), "Source 2");
      } else {
        EXPECT_EQ(read_file(target), "中文1\n\n中文2");
      }
    }
  }
  EXPECT_EQ(read_file(outside / "passwd.txt"), "root:x:0:0");
  EXPECT_EQ(read_file(outside / "passwd.pdf"), "root:x:0:0");
  EXPECT_EQ(read_file(job_dir("job-text") / "source.txt"), source_txt);
  EXPECT_EQ(read_file(dir_ / "source.pdf"), source_pdf);
  EXPECT_FALSE(fs::exists(root_ / "cut"));
  EXPECT_FALSE(fs::exists(jobs_dir() / "new.txt"));
  EXPECT_FALSE(fs::exists(jobs_dir() / "new.pdf"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
  EXPECT_TRUE(fs::is_symlink(root_ / "into-data.txt"));
}

// Targets the system refuses are said in the user's words with what to do next, the system's
// text after them; names up to 255 bytes, whose temporary siblings would be longer, export.
TEST_F(ExportTargetTest, WhatTheSystemRefusesIsSaidWithTheNextStep) {
  std::string why;
  auto volume = velmora::test::SmallVolume::mount(root_ / "read-only", 1 << 20, why, true);
  if (!volume) GTEST_SKIP() << why;
  const auto named = [&](std::size_t bytes, std::string_view ext) {
    std::string name;
    while (name.size() + 3 + ext.size() <= bytes) name += "报";
    name.append(bytes - name.size() - ext.size(), 'n');
    return (root_ / (name + std::string(ext))).string();
  };
  const std::string read_only =
      "导出位置所在的磁盘是只读的，无法写入。请换一个可以写入的文件夹后重试。（系统信息：Read-only file system）";
  const std::string too_long =
      "导出文件名或路径太长（一个文件名最多 255 字节）。请换一个短一些的文件名后重试。（系统信息：File name too long）";
  struct Case {
    const char* name;
    std::function<std::string(std::string_view ext)> target;
    std::optional<std::string> refusal;  // none: exported
  };
  const Case cases[] = {
      {"a read-only volume",
       [&](std::string_view ext) { return (root_ / "read-only" / "out").string() + std::string(ext); }, read_only},
      {"a folder on a read-only volume",
       [&](std::string_view ext) { return (root_ / "read-only" / "new" / "out").string() + std::string(ext); },
       "无法创建导出目录: " + read_only},
      {"a name of 256 bytes", [&](std::string_view ext) { return named(256, ext); }, too_long},
      {"a name of 255 bytes", [&](std::string_view ext) { return named(255, ext); }, std::nullopt},
      {"a name of 234 bytes", [&](std::string_view ext) { return named(234, ext); }, std::nullopt},
  };
  std::string lines;
  for (const Case& c : cases) lines += text_export(c.target(".txt")) + pdf_export(c.target(".pdf"));
  auto answers = invoke(root_, lines);
  ASSERT_EQ(answers.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (bool pdf : {false, true}) {
      SCOPED_TRACE(std::string(cases[i].name) + (pdf ? " (PDF)" : " (text)"));
      const jobs::testing_support::InvokeAnswer& a = answers[2 * i + (pdf ? 1 : 0)];
      if (!cases[i].refusal) {
        ASSERT_TRUE(a.ok) << a.err;
        EXPECT_TRUE(fs::is_regular_file(cases[i].target(pdf ? ".pdf" : ".txt")));
        continue;
      }
      ASSERT_FALSE(a.ok);
      // Refused before the write: the folder, and a name no file system takes.
      const bool before = cases[i].refusal->starts_with("无法创建导出目录") || *cases[i].refusal == too_long;
      const std::string prefix = before ? "" : pdf ? "复制翻译后 PDF 失败: " : "无法写入导出文件: ";
      EXPECT_EQ(a.err, prefix + *cases[i].refusal);
    }
  }
  EXPECT_EQ(jobs::export_failure_cause(EACCES, root_),
            "没有写入导出位置的权限。请换一个有写入权限的文件夹，或检查该文件夹的权限后重试。（系统信息：Permission "
            "denied）");
}

using velmora::test::ended_pid;

// A kill while an export wrote beside the user's target left its temporary sibling there for
// good. The next start finds it from the note the export left and removes only what this
// program names that way for that target, and only of writers that are gone.
TEST_F(ExportTargetTest, AStartRemovesTheTemporaryAKilledExportLeftBesideItsTarget) {
  const fs::path folder = root_ / "exports of mine";
  const fs::path target = folder / "book.pdf";
  write_file(target, "the earlier export");
  std::optional<jobs::ExportInProgress> noted;
  noted.emplace(jobs(), jobs::ExportTarget{target, std::nullopt}, app().environment());
  const std::string dead = "book.pdf." + std::to_string(ended_pid()) + "-1-0badf00d.tmp";
  const std::string live = files::unique_temporary_sibling(target).filename().string();
  for (const std::string& name : {dead, live, std::string("notes.pdf.1-1-0badf00d.tmp"), std::string("book.pdf.tmp")})
    write_file(folder / name, "x");
  // The note outlives a kill: the process ends without its destructor.
  EXPECT_EQ(jobs::sweep_export_leftovers(jobs()), 1);
  EXPECT_FALSE(fs::exists(folder / dead));
  for (const std::string& name : {live, std::string("notes.pdf.1-1-0badf00d.tmp"), std::string("book.pdf.tmp")})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_EQ(read_file(target), "the earlier export");
  // The note is gone with the sweep; a finished export leaves none either.
  EXPECT_EQ(jobs::sweep_export_leftovers(jobs()), 0);
  noted.reset();
  noted.emplace(jobs(), jobs::ExportTarget{target, std::nullopt}, app().environment());
  noted.reset();
  EXPECT_TRUE(fs::is_empty(jobs() / ".exports-in-progress"));
}

}  // namespace
}  // namespace velmora::pdf_pages
