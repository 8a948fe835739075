// ZIP extraction: the shared top folder, unsafe entries refused, modes, links and limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "install_fixture.h"
#include "managed_rwkv/zip_extract.h"

namespace velmora::managed_rwkv {
namespace {

using test::InstallTest;
using test::ZipEntry;
using Type = ZipEntry::Type;
namespace fs = std::filesystem;

// Every path below `dir`, relative, sorted; links marked with " -> target".
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // By default this iterator does not enter linked folders, so a link gives one line and nothing
  // behind it is listed. It throws when dir does not exist.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().lexically_relative(dir).string();
    // Links are tested first because is_directory follows them; a link to a folder would otherwise
    // be listed as a plain folder.
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) line += "/";
    out.push_back(line);
  }
  // Directory order is unspecified, so the expected lists in the cases are written in byte order,
  // where "lib/" comes before "lib/b.dll".
  std::sort(out.begin(), out.end());
  return out;
}

// The whole tree is compared, so a file too many fails a case as surely as a missing one.
TEST_F(InstallTest, ZipNamesLandAsTheRulesSay) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::vector<std::string> tree;
  };
  // The top folder is dropped only when every entry lies below it: pack/a.exe becomes a.exe. It is
  // compared as a whole path part, so "pack" and "pack2/a" share nothing. Folders without an entry
  // of their own, such as lib/ in the second case, are still made for the files in them.
  const Case cases[] = {
      {"shared top folder is dropped",
       {{.name = "pack/", .type = Type::Dir},
        {.name = "pack/a.exe", .content = "a"},
        {.name = "pack/lib/b.dll", .content = "b"}},
       {"a.exe", "lib/", "lib/b.dll"}},
      {"no shared folder keeps names",
       {{.name = "a.exe", .content = "a"}, {.name = "lib/b.dll", .content = "b"}},
       {"a.exe", "lib/", "lib/b.dll"}},
      {"two top folders are kept",
       {{.name = "x/a", .content = "a"}, {.name = "y/b", .content = "b"}},
       {"x/", "x/a", "y/", "y/b"}},
      {"a file named like the top folder keeps it",
       {{.name = "pack", .content = "p"}, {.name = "pack2/a", .content = "a"}},
       {"pack", "pack2/", "pack2/a"}},
      {"two dots inside a name climb nowhere",
       {{.name = "notes..txt", .content = "3"}, {.name = "ok.txt", .content = "6"}},
       {"notes..txt", "ok.txt"}},
      {"an empty folder entry makes its folder",
       {{.name = "a/empty/", .type = Type::Dir}, {.name = "b", .content = "b"}},
       {"a/", "a/empty/", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = root_ / "t.zip";
    const fs::path out = root_ / "out";
    // All cases use the same folder, and a file left by the one before would show up in the tree.
    fs::remove_all(out);
    test::write_zip(zip, c.entries);
    auto result = extract_zip_archive(zip, out, runtime_pack_zip_limits());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(tree(out), c.tree);
  }
}

// One unsafe entry refuses the whole archive before anything is written, whatever comes after it.
TEST_F(InstallTest, ZipWithAnUnsafeEntryIsRefusedWhole) {
  struct Case {
    std::string name;
    ZipEntry entry;
    std::string error;
  };
  // "up/../../escape" leaves the destination and "a/../b" does not, yet both are refused, with
  // different texts. Drive letters and stream names are refused on this platform too. A link is
  // refused wherever it points, even to a file beside it. "ok.txt/" counts as a duplicate because
  // the trailing slash is not part of the compared name.
  const Case cases[] = {
      {"a root", {.name = "/abs", .content = "1"}, "ZIP 包含越界路径: /abs"},
      {"a climb", {.name = "up/../../escape", .content = "2"}, "ZIP 包含越界路径: up/../../escape"},
      {"a drive", {.name = "C:evil", .content = "4"}, "ZIP 包含越界路径: C:evil"},
      // The reader turns a stored "\" into "/".
      {"a backslash root", {.name = "\\rooted", .content = "5"}, "ZIP 包含越界路径: /rooted"},
      {"a climb that stays inside", {.name = "a/../b", .content = "b"}, "archive 路径越界: a/../b"},
      {"a stream",
       {.name = "dir/file:stream", .content = "s"},
       "archive 路径包含 Windows alternate stream: dir/file:stream"},
      {"a link inside the pack",
       {.name = "libx.so", .type = Type::Symlink, .link_target = "libx.so.1"},
       "ZIP 包含不允许的 symlink: libx.so"},
      {"a link that leaves the pack",
       {.name = "out", .type = Type::Symlink, .link_target = "../../etc/passwd"},
       "ZIP 包含不允许的 symlink: out"},
      {"a folder of a file's name", {.name = "ok.txt/", .type = Type::Dir}, "archive 包含重复路径: ok.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = root_ / "t.zip";
    const fs::path out = root_ / "out";
    fs::remove_all(out);
    // The unsafe entry stands between two good ones. An extractor that checked each entry only
    // when writing it would already have left ok.txt behind.
    test::write_zip(zip, {{.name = "ok.txt", .content = "6"}, c.entry, {.name = "later.txt", .content = "7"}});
    auto result = extract_zip_archive(zip, out, runtime_pack_zip_limits());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // Not even the destination folder may appear, which shows that the check over all the entries
    // comes before the first change on disk.
    EXPECT_FALSE(fs::exists(out));
  }
}

// Here the names in the archive are harmless and the danger lies on disk, so it is met only when
// the entry's turn comes. Files written before that point stay.
TEST_F(InstallTest, ZipNeverWritesThroughALinkAlreadyInTheDestination) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  // Makes out/d lead to the outside folder, so a plain write to out/d/victim would overwrite the
  // file made on the next line.
  fs::create_directory_symlink(outside, out / "d");
  test::write_file(outside / "victim", "original");
  const fs::path zip = root_ / "t.zip";
  // "fine" has to stay at the top level. If all entries were below d/, that shared folder would be
  // dropped and the link would never be met. It also comes first, so that the last check can show
  // it was written before the stop.
  test::write_zip(zip, {{.name = "fine", .content = "ok"},
                        {.name = "d/victim", .content = "overwritten"},
                        {.name = "d/new", .content = "new"}});
  auto result = extract_zip_archive(zip, out, runtime_pack_zip_limits());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "archive 路径经过 symlink，拒绝解压: d/victim");
  EXPECT_EQ(test::read_file(outside / "victim"), "original");
  // The entry after the refused one is not tried either.
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_EQ(test::read_file(out / "fine"), "ok");
}

// The stored mode decides one thing, whether the owner may execute: with 0100 set the file gets
// 0755, otherwise 0644. So 04755 loses its setuid bit, 0070 gives 0644 because only the group
// could execute, and 0600 is widened to 0644.
TEST_F(InstallTest, ZipFilesKeepOnlyTheOwnerExecuteBit) {
  const fs::path zip = root_ / "m.zip";
  test::write_zip(zip, {{.name = "run", .content = "#!/bin/sh\n", .mode = 0755},
                        {.name = "setuid", .content = "s", .mode = 04755},
                        {.name = "group-only", .content = "g", .mode = 0070},
                        {.name = "plain", .content = "p", .mode = 0600},
                        {.name = "nomode", .content = "n", .mode = 0}});
  ASSERT_TRUE(extract_zip_archive(zip, root_ / "out", runtime_pack_zip_limits()).has_value());
  // The mask 07777 keeps the setuid, setgid and sticky bits, so a surviving one would fail the
  // comparison. A file that is missing leaves the zeroed struct at mode 0, which no check below
  // accepts.
  auto mode = [&](const char* name) {
    struct stat st {};
    ::stat((root_ / "out" / name).c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("run"), 0755u);
  EXPECT_EQ(mode("setuid"), 0755u);
  EXPECT_EQ(mode("group-only"), 0644u);
  EXPECT_EQ(mode("plain"), 0644u);
  EXPECT_EQ(mode("nomode"), 0644u);
}

TEST_F(InstallTest, ZipFailuresStopWithTheReadersTextAndEmptyArchivesStillMakeTheFolder) {
  const fs::path empty = root_ / "empty.zip";
  test::write_zip(empty, {});
  // Neither new nor dest exists yet, so the parents have to be made as well, although there is no
  // entry to write.
  ASSERT_TRUE(extract_zip_archive(empty, root_ / "new" / "dest", runtime_pack_zip_limits()).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "dest"));

  test::write_file(root_ / "not.zip", "this is not an archive");
  EXPECT_FALSE(extract_zip_archive(root_ / "not.zip", root_ / "x", runtime_pack_zip_limits()).has_value());

  // Damage the stored content of the second entry: its checksum fails, the first stays.
  const fs::path zip = root_ / "crc.zip";
  // Content that does not compress, so the middle of the entry is its stored data.
  std::string noise = peers::generated_bytes(0, 4000);
  test::write_zip(zip, {{.name = "first", .content = "first entry"}, {.name = "second", .content = noise}});
  std::string bytes = test::read_file(zip);
  // The first match is the name in the entry's own header, with the data right after it. The
  // central directory at the end of a ZIP file repeats the name, so a search from the back would
  // damage the wrong part.
  const std::size_t at = bytes.find("second");
  ASSERT_NE(at, std::string::npos);
  // The 4000 bytes of data begin shortly after the name, so ten bytes at offset 2000 are well
  // inside them. XOR with 0xff changes every byte whatever its value; writing a fixed value might
  // not.
  for (std::size_t k = at + 2000; k < at + 2010; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0xff);
  test::write_file(zip, bytes);
  auto result = extract_zip_archive(zip, root_ / "crc", runtime_pack_zip_limits());
  ASSERT_FALSE(result.has_value());
  // Only "CRC" is looked for, as the rest of the wording belongs to the ZIP reader.
  EXPECT_NE(result.error().find("CRC"), std::string::npos) << result.error();
  // A checksum can be judged only after the content is read, so this failure comes too late to
  // keep the folder empty.
  EXPECT_EQ(test::read_file(root_ / "crc" / "first"), "first entry");
}

TEST_F(InstallTest, ZipSizesAndCountsAreBoundedBeforeAndWhileWriting) {
  // Small limits, so that short archives can pass them. The cases are sized to break one limit at
  // a time.
  const ZipLimits limits{
      .max_unpacked_bytes = 100'000, .max_file_count = 3, .max_symlink_count = 1, .max_single_file_bytes = 60'000};
  const std::string zeros(50'000, '\0');
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // Three files of 50000 make 150000 in total, each below the single limit of 60000. One file of
  // 100000 breaks the single limit but only equals the total, which is allowed. Four empty files
  // break nothing but the count. Two links would exceed the one allowed, yet the first is already
  // refused for being a link.
  const Case cases[] = {
      {"declared total",
       {{.name = "a", .content = zeros}, {.name = "b", .content = zeros}, {.name = "c", .content = zeros}},
       "archive 解压体积超过安全上限（150000 > 100000 bytes）。"},
      {"declared single file",
       {{.name = "a", .content = zeros + zeros}},
       "archive 单文件超过安全上限: a (100000 > 60000 bytes)"},
      {"file count",
       {{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}},
       "archive 文件数超过安全上限（4 > 3）。"},
      {"a symbolic link is refused before any count of them",
       {{.name = "a"},
        {.name = "l1", .type = Type::Symlink, .link_target = "a"},
        {.name = "l2", .type = Type::Symlink, .link_target = "a"}},
       "ZIP 包含不允许的 symlink: l1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = root_ / "bomb.zip";
    const fs::path out = root_ / "out";
    fs::remove_all(out);
    test::write_zip(zip, c.entries);
    auto result = extract_zip_archive(zip, out, limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(out));  // refused before anything was made
  }

  // An entry that declares a few bytes and expands far past them stops at the limit.
  const fs::path zip = root_ / "liar.zip";
  test::write_zip(zip, {{.name = "ok", .content = "fine"}, {.name = "big", .content = std::string(1 << 20, '\0')}});
  // With big declared as 10 bytes the archive claims 14 in all, which passes every check made in
  // advance. Only counting the bytes while unpacking can catch the real 1048576.
  test::write_file(zip, test::with_declared_size(test::read_file(zip), "big", 10));
  auto result = extract_zip_archive(zip, root_ / "liar", limits);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "archive 单文件超过声明或安全上限: big");
  // The part written so far stays on disk. It may pass the limit by up to 65536 bytes, which gives
  // 125536 at most here, far below the full size.
  EXPECT_LE(fs::file_size(root_ / "liar" / "big"), limits.max_single_file_bytes + 65536);
}

}  // namespace
}  // namespace velmora::managed_rwkv
