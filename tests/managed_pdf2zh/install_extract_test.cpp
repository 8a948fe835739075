// Safe extraction of the engine pack archive: one table of tar.gz cases and one of ZIP cases,
// each with its exact message, plus what a passing archive leaves in the staging folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "install_test_support.h"
#include "managed_pdf2zh/install_extract.h"

namespace velmora::managed_pdf2zh {
namespace {

using namespace testing_support;

// Builds small tar.gz and ZIP archives, unpacks them into a staging folder and checks the files,
// the counts or the refusal. Both formats go through one entry point, which picks the format by
// the pack name and not by the archive's path. kLimits allows 1000 bytes in total, 4 files, 2
// symlinks and 100 bytes per file, so a few entries are enough to reach a limit. The tables empty
// the staging folder before each case, so that nothing from an earlier archive affects the next.
constexpr ArchiveExtractionLimits kLimits{1000, 4, 2, 100};

class ExtractTest : public TempHome {
 protected:
  fs::path staging() const { return root_ / "staging"; }
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(staging());
  }
  // The cancel flag made here is never set, so the cancellation test calls
  // extract_pdf2zh_archive() itself.
  std::expected<ArchiveExtractionStats, std::string> extract(const fs::path& archive, std::string_view name,
                                                             ArchiveExtractionLimits limits = kLimits) {
    std::atomic<bool> cancel{false};
    return extract_pdf2zh_archive(archive, staging(), name, limits, cancel);
  }
};

TEST_F(ExtractTest, TarGzPackLandsWithExecuteBitsAndLinks) {
  const fs::path archive = root_ / "pack.tar.gz";
  // The leading `./` is dropped on landing, and `bin` is created although it has no entry of its
  // own. `c` names `b` before `b` exists, so hard links cannot simply be made in archive order.
  TarBuilder()
      .dir("linux-x64/")
      .file("./linux-x64/bin/pdf2zh", "#!/bin/sh\n", 0775)
      .file("linux-x64/data.txt", "0123456789", 0666)
      .hardlink("linux-x64/c", "linux-x64/b")  // a link to a link that comes later
      .hardlink("linux-x64/b", "linux-x64/data.txt")
      .write_gz(archive);
  auto stats = extract(archive, "velmora-pdf2zh-linux-x64.tar.gz");
  ASSERT_TRUE(stats) << stats.error();
  // Two files of 10 bytes make 20 in total. The two hard links raise the file count to 4 but add
  // no bytes; there is no symlink, and the largest file has 10.
  EXPECT_EQ(*stats, (ArchiveExtractionStats{20, 4, 0, 10}));
  const fs::path pack = staging() / "linux-x64";
  EXPECT_EQ(read_file(pack / "c"), "0123456789");
  EXPECT_EQ(fs::hard_link_count(pack / "data.txt"), 3u);
  struct stat st {};
  ASSERT_EQ(::stat((pack / "bin/pdf2zh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // execute kept, nothing above 0755
  ASSERT_EQ(::stat((pack / "data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(ExtractTest, TarGzRefusals) {
  using E = TarBuilder::Entry;
  struct Case {
    const char* name;
    TarBuilder archive;
    std::string message;
  };
  const std::string big_meta(1048577, 'x');
  std::vector<Case> cases;
  cases.push_back({"empty path", TarBuilder().dir("./"), "archive 包含空路径。"});
  cases.push_back({"parent climb", TarBuilder().file("../b", "x"), "archive 路径越界: ../b"});
  cases.push_back({"inner parent", TarBuilder().file("a/../b", "x"), "archive 路径越界: a/../b"});
  cases.push_back({"absolute", TarBuilder().file("/etc/x", "x"), "archive 路径越界: /etc/x"});
  cases.push_back({"drive", TarBuilder().file("C:/x", "x"), "archive 路径越界: C:/x"});
  cases.push_back({"stream", TarBuilder().file("dir/file.txt:stream", "x"),
                   "archive 路径包含 Windows alternate stream: dir/file.txt:stream"});
  // Names are compared without the leading `./`, so `./a` repeats `a`.
  cases.push_back({"duplicate", TarBuilder().file("a", "x").file("./a", "y"), "archive 包含重复路径: a"});
  // The number in the message is the character code of the type flag: '3' is 51, and in the next
  // cases '7' is 55 and 'S' is 83.
  cases.push_back({"character device", TarBuilder().add(E{'3', "dev", "", "", std::nullopt, 0644}),
                   "tar.gz 包含不允许的目录项类型 51: dev"});
  cases.push_back({"contiguous file", TarBuilder().add(E{'7', "c", "x", "", std::nullopt, 0644}),
                   "tar.gz 包含不允许的目录项类型 55: c"});
  cases.push_back({"sparse file", TarBuilder().add(E{'S', "s", "x", "", std::nullopt, 0644}),
                   "tar.gz 包含不允许的目录项类型 83: s"});
  cases.push_back({"directory with data", TarBuilder().add(E{'5', "d/", "", "", 3, 0755}),
                   "tar.gz 目录或链接条目包含异常数据: d (3 bytes)"});
  // The refusal names the path below the link and not the link, although symlinks are refused
  // anyway: the path check comes before that general ban.
  cases.push_back({"below a symlink", TarBuilder().symlink("lib", "real").file("lib/x.so", "x"),
                   "archive 路径经过 symlink，拒绝解压: lib/x.so"});
  // The target is resolved from the link's own folder: from `a`, `../../etc` climbs above the
  // staging folder, while `../x` in the next case is `x` inside it and is still refused, with
  // another message.
  cases.push_back(
      {"symlink out of the folder", TarBuilder().symlink("a/link", "../../etc"), "archive link 目标越界: ../../etc"});
  cases.push_back({"symlink inside is still never made", TarBuilder().file("x", "1").symlink("a/link", "../x"),
                   "当前平台不允许 PDF 组件 archive symlink: "});
  cases.push_back({"hardlink to nothing", TarBuilder().hardlink("h", "missing"),
                   "archive hardlink 目标不是受信任的普通文件: h -> missing"});
  cases.push_back({"hardlink to a directory", TarBuilder().dir("d").hardlink("h", "d"),
                   "archive hardlink 目标不是受信任的普通文件: h -> d"});
  // Unlike an entry's name, a link target is matched as written, so `./a` does not find `a`.
  cases.push_back({"hardlink written ./", TarBuilder().file("a", "1").hardlink("h", "./a"),
                   "archive hardlink 目标不是受信任的普通文件: h -> ./a"});
  cases.push_back({"hardlink to itself", TarBuilder().hardlink("h", "h"), "archive hardlink 目标链无法解析。"});
  cases.push_back({"hardlink without target", TarBuilder().hardlink("h", ""), "tar.gz hardlink 缺少目标: h"});
  cases.push_back({"metadata too large",
                   TarBuilder().add(E{'x', "pax", big_meta, "", std::nullopt, 0644}).file("a", "1"),
                   "tar.gz metadata 超过安全上限（1048577 > 1048576 bytes）。"});
  cases.push_back({"file above the single limit", TarBuilder().file("big", std::string(101, 'x')),
                   "archive 单文件超过安全上限: big (101 > 100 bytes)"});
  // The hard link counts as the fourth file, which makes `5` the fifth.
  cases.push_back({"too many files",
                   TarBuilder().file("1", "").file("2", "").file("3", "").hardlink("4", "1").file("5", ""),
                   "archive 文件数超过安全上限（5 > 4）。"});
  cases.push_back({"too many symlinks",
                   TarBuilder().file("t", "").symlink("s1", "t").symlink("s2", "t").symlink("s3", "t"),
                   "archive symlink 数超过安全上限（3 > 2）。"});
  cases.push_back({"too much in total", TarBuilder().file("a", std::string(100, 'a')).file("b", std::string(100, 'b')),
                   "archive 解压体积超过安全上限（200 > 150 bytes）。"});
  cases.push_back(
      {"file where a folder must go", TarBuilder().file("a", "1").file("a/b", "2"), "无法创建 archive 目录 "});
  cases.push_back({"data cut short", TarBuilder().add(E{'0', "short", "abc", "", 2000, 0644}),
                   "无法读取 tar.gz 目录项: unexpected end of tar archive"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    fs::create_directories(staging());
    const fs::path archive = root_ / "case.tar.gz";
    c.archive.write_gz(archive);
    ArchiveExtractionLimits limits = kLimits;
    // With 4 files of at most 100 bytes, kLimits can never reach 1000 in total, so this case
    // lowers the total: 100 + 100 = 200 > 150.
    if (std::string_view(c.name) == "too much in total") limits.max_unpacked_bytes = 150;
    // The entry declares 2000 bytes and brings 3. Under kLimits the single-file limit of 100 would
    // refuse it before the missing data is noticed.
    if (std::string_view(c.name) == "data cut short") limits = {10000, 4, 2, 10000};
    auto stats = extract(archive, "p.tar.gz", limits);
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().starts_with(c.message)) << stats.error();
  }
}

TEST_F(ExtractTest, TarGzBoundariesPass) {
  const fs::path archive = root_ / "edge.tgz";
  // Metadata, file size and file count sit exactly on their limits: 1048576 bytes, 100 bytes, and
  // three files plus a hard link for 4. The metadata entry is not counted as a file.
  TarBuilder()
      .add({'x', "pax", std::string(1048576, '\n'), "", std::nullopt, 0644})
      .file("exact", std::string(100, 'x'))
      .file("1", "")
      .file("2", "")
      .hardlink("3", "exact")
      .write_gz(archive);
  auto stats = extract(archive, "p.tgz");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->file_count, 4u);
  EXPECT_EQ(stats->largest_file_bytes, 100u);
}

TEST_F(ExtractTest, ZipCases) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string message;  // empty: passes
  };
  // Two messages refuse paths: `../b`, an absolute path and a drive get the ZIP one, `a/../b` the
  // one shared with tar.gz. `a/` and `a` are the same path once the slash is dropped, and an
  // archive without entries passes.
  const std::vector<Case> cases = {
      {"pack", {{"w/", "", AE_IFDIR | 0755}, {"w/python/python.exe", "MZ", AE_IFREG | 0755}, {"w/m.onnx", "abc"}}, ""},
      {"empty", {}, ""},
      {"zip slip", {{"../b", "x"}}, "ZIP 包含越界路径: ../b"},
      {"absolute", {{"/abs/x", "x"}}, "ZIP 包含越界路径: /abs/x"},
      {"inner parent", {{"a/../b", "x"}}, "archive 路径越界: a/../b"},
      {"drive", {{"C:/x", "x"}}, "ZIP 包含越界路径: C:/x"},
      {"symlink", {{"link", "", AE_IFLNK | 0777, "target"}}, "ZIP 包含不允许的 symlink: link"},
      {"directory and file", {{"a/", "", AE_IFDIR | 0755}, {"a", "x"}}, "archive 包含重复路径: a"},
      {"oversize", {{"big", std::string(101, 'x')}}, "archive 单文件超过安全上限: big (101 > 100 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    fs::create_directories(staging());
    const fs::path archive = root_ / "case.zip";
    write_zip(archive, c.entries);
    auto stats = extract(archive, "velmora-pdf2zh-windows-amd64.zip");
    if (c.message.empty()) {
      ASSERT_TRUE(stats) << stats.error();
    } else {
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error(), c.message);
    }
  }
  EXPECT_EQ(read_file(staging() / "w/m.onnx"), "");  // the last case's folder was refreshed
}

TEST_F(ExtractTest, ZipPackStatsAndFiles) {
  const fs::path archive = root_ / "pack.zip";
  write_zip(archive,
            {{"w/", "", AE_IFDIR | 0755}, {"w/python/python.exe", "MZ", AE_IFREG | 0755}, {"w/m.onnx", "abc"}});
  auto stats = extract(archive, "p.zip");
  ASSERT_TRUE(stats) << stats.error();
  // The files hold 2 + 3 = 5 bytes, the larger one 3; the folder entry is not counted.
  EXPECT_EQ(*stats, (ArchiveExtractionStats{5, 2, 0, 3}));
  EXPECT_EQ(read_file(staging() / "w/m.onnx"), "abc");
}

TEST_F(ExtractTest, KindByPackNameAndCancel) {
  const fs::path archive = root_ / "a.tar.gz";
  TarBuilder().file("a", "1").write_gz(archive);
  // The archive does not exist, yet the format is reported: the name is judged before the file is
  // opened. The suffix is case-sensitive, so `.ZIP` is refused too.
  for (const char* name : {"p.ZIP", "p.tar.bz2"}) {
    auto r = extract(root_ / "does-not-exist", name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "不支持的 PDF 组件 archive 格式: " + std::string(name));
  }
  // A flag that is already set stops the work before anything reaches the staging folder.
  std::atomic<bool> cancel{true};
  auto r = extract_pdf2zh_archive(archive, staging(), "p.tar.gz", kLimits, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PDF 版面处理组件安装已取消。");
  EXPECT_TRUE(fs::is_empty(staging()));
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
