// The archive layer: hostile entry names and link targets under the one set of rules, the
// limits with their texts, and the entry iterator over real ZIP and tar.gz files, cancelled
// mid-way.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/archive_extract.h"
#include "platform/archive_policy.h"
#include "platform/archive_reader.h"
#include "shared/archive_builders.h"
#include "shared/temp_home.h"
#include "shared/test_environment.h"

namespace velmora::archives {
namespace {

namespace fs = std::filesystem;

// Flattens a result to one string, so a table row can hold either the normalised name or the
// reason for refusal. A fault outside the three cases falls through to "?", which no row expects.
std::string shown(const std::expected<std::string, NameFault>& r) {
  if (r) return *r;
  switch (r.error()) {
    case NameFault::Outside: return "<outside>";
    case NameFault::AlternateStream: return "<stream>";
    case NameFault::Empty: return "<empty>";
  }
  return "?";
}

TEST(ArchivePolicy, HostileNames) {
  struct Case {
    std::string name;
    std::string normal;
  };
  // A ".." component refuses the name even where it would land back inside, as in "a/../b", while
  // dots within a longer component, as in "notes..txt", do not count. Backslashes separate like
  // slashes. One letter before a colon reads as a drive and is outside; "1:x" is a stream. The
  // last row passes its length of 3, as a plain literal would stop at the NUL and test just "a".
  const Case cases[] = {
      {"../b", "<outside>"},
      {"a/../../b", "<outside>"},
      {"a/../b", "<outside>"},
      {"/etc/passwd", "<outside>"},
      {"\\rooted", "<outside>"},
      {"//server/share/x", "<outside>"},
      {"C:/x", "<outside>"},
      {"C:evil", "<outside>"},
      {"1:x", "<stream>"},
      {"dir/file.txt:stream", "<stream>"},
      {"notes..txt", "notes..txt"},
      {"a\\..\\b", "<outside>"},
      {"a\\b", "a/b"},
      {"./a//b/.", "a/b"},
      {"./", "<empty>"},
      {"", "<empty>"},
      {std::string("a\0b", 3), "<outside>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(normalise_entry_name(c.name)), c.normal);
  }
}

TEST(ArchivePolicy, LinkTargetsThatLeaveTheFolder) {
  using L = LinkTarget;
  struct Case {
    std::string link;
    std::string target;
    bool symbolic;
    L where;
  };
  // Unlike entry names, targets may hold ".." and are judged by where they end. A symbolic link
  // starts from its own folder: "a/b/esc" to "up/../../x" goes a/b/up, a/b, a, then a/x, which is
  // inside. From "a/l", ".." ends exactly on the top folder and gets its own answer, AtRoot.
  // "C:\Windows" and the server share are Absolute, yet "/etc/passwd", "\x" and "C:x" count as
  // Outside.
  const Case cases[] = {
      {"a/l", "../x", true, L::Inside},
      {"a/b/esc", "up/../../x", true, L::Inside},
      {"a/l", "../../etc", true, L::Outside},
      {"l", "..", true, L::Outside},
      {"a/l", "..", true, L::AtRoot},
      {"l", "/etc/passwd", true, L::Outside},
      {"l", "C:\\Windows", true, L::Absolute},
      {"l", "C:x", true, L::Outside},
      {"l", "\\\\server\\share\\x", true, L::Absolute},
      {"l", "\\x", true, L::Outside},
      // A hard link's target is read from the top of the folder, not from the link's own.
      {"sub/h", "x", false, L::Inside},
      {"sub/h", "../x", false, L::Outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    EXPECT_EQ(classify_link_target(c.link, c.target, c.symbolic), c.where);
  }
}

TEST(ArchivePolicy, LimitsFailWithTheirTexts) {
  // Small enough to reach each limit in a call or two. The single-file limit lies below the total,
  // so either can be hit without the other.
  const ExtractionLimits limits{
      .max_unpacked_bytes = 100, .max_file_count = 2, .max_symlink_count = 1, .max_single_file_bytes = 60};
  ExtractionTally tally(limits);
  // The size check adds nothing to the byte total: the statistics below show 101, which is the two
  // declared sizes alone. A size equal to the limit passes, as the next line shows with 60.
  EXPECT_EQ(tally.check_file_size("big", 61).error(), "archive 单文件超过安全上限: big (61 > 60 bytes)");
  EXPECT_TRUE(tally.check_file_size("edge", 60));
  EXPECT_TRUE(tally.add_declared_bytes(60));
  // 60 are already declared, so 41 more makes 101 and the text gives the sum, not the size that
  // was added.
  EXPECT_EQ(tally.add_declared_bytes(41).error(), "archive 解压体积超过安全上限（101 > 100 bytes）。");
  EXPECT_TRUE(tally.count_file());
  EXPECT_TRUE(tally.count_file());
  EXPECT_EQ(tally.count_file().error(), "archive 文件数超过安全上限（3 > 2）。");
  EXPECT_TRUE(tally.count_symlink());
  EXPECT_EQ(tally.count_symlink().error(), "archive symlink 数超过安全上限（2 > 1）。");
  // The calls that failed are counted too: 101 bytes, 3 files and 2 links are each one step past
  // their limit. The last figure is 60, not the refused 61.
  EXPECT_EQ(tally.stats(), (ExtractionStats{101, 3, 2, 60}));

  // While writing: an entry that grows past what it declared, and a total past the limit.
  ExtractionTally written(limits);
  // The caller keeps one running count for each file and hands it in again with every piece. That
  // is how the second call, of a single byte, is refused: the first already used up the 10
  // declared.
  std::uint64_t liar = 0;
  EXPECT_TRUE(written.add_written("liar", liar, 10, 10));
  EXPECT_EQ(written.add_written("liar", liar, 1, 10).error(), "archive 单文件超过声明或安全上限: liar");
  std::uint64_t a = 0;
  EXPECT_TRUE(written.add_written("a", a, 60, 60));
  std::uint64_t b = 0;
  // The total spans all files of the tally: 10 from "liar", 60 from "a" and 40 here make 110. The
  // byte refused for "liar" is not part of it.
  EXPECT_EQ(written.add_written("b", b, 40, 60).error(), "archive 实际解压体积超过安全上限（110 > 100 bytes）。");
  // Adding 2 to this count would wrap round to 0, which is under any limit. The overflow has to be
  // caught before the sum is compared.
  std::uint64_t huge = UINT64_MAX - 1;
  EXPECT_EQ(written.add_written("huge", huge, 2, UINT64_MAX).error(), "archive 单文件体积计算溢出。");
}

// Gives each test a folder of its own, removed afterwards, and a way to drain a reader into a list
// that can be compared.
class ArchiveReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_home("velmora-archive"); }
  void TearDown() override { fs::remove_all(root_); }

  // A copy of one entry that outlives the reader's step to the next. Link and size stay optional,
  // so an absent value differs from an empty text or a zero.
  struct Seen {
    std::string name;
    EntryType type;
    std::optional<std::string> link;
    std::optional<std::uint64_t> size;
    std::string data;
  };
  // Every entry with its data, or the first failure.
  static std::expected<std::vector<Seen>, std::string> read_all(ArchiveReader& reader) {
    std::vector<Seen> out;
    while (true) {
      auto entry = reader.next();
      // A step of the reader has three outcomes: an error, an empty optional at the end of the
      // archive, or an entry. The two checks must come in this order, since the optional can only
      // be looked at once there is no error.
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) return out;
      Seen seen{(*entry)->name, (*entry)->type, (*entry)->link, (*entry)->size, ""};
      // Deliberately tiny: the 12 bytes of "hello, world" cannot fit in one read, so the pieces
      // have to join up correctly. A read of 0 bytes ends the entry, not the archive.
      std::uint8_t buffer[7];
      while (true) {
        auto n = reader.read(buffer, sizeof buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        seen.data.append(reinterpret_cast<const char*>(buffer), *n);
      }
      out.push_back(std::move(seen));
    }
  }
  fs::path root_;
};

TEST_F(ArchiveReaderTest, BothKindsHandOutEntriesAsStored) {
  // Entry names here hold "ü", and libarchive converts names by the current locale. The scope
  // lasts to the end of the test, so it covers both writing and reading.
  const Utf8LocaleScope utf8;
  const fs::path tgz = root_ / "p.tar.gz";
  // The last entry carries the type flag '3', a character device in tar. It is neither file,
  // folder nor link, so it must come out as Other instead of being dropped or ending the walk.
  test::TarBuilder()
      .dir("d/")
      .file("d/ü.txt", "hello, world")
      .symlink("d/l", "../../out")
      .hardlink("d/h", "d/ü.txt")
      .add({'3', "dev", "", "", std::nullopt, 0644})
      .write_gz(tgz);
  auto tar = ArchiveReader::open_tar_gz(tgz, nullptr, "cancelled");
  ASSERT_TRUE(tar) << tar.error();
  auto tar_entries = read_all(*tar);
  ASSERT_TRUE(tar_entries) << tar_entries.error();
  // Stops the test here on a wrong count, as the lines below index into the list.
  ASSERT_EQ(tar_entries->size(), 5u);
  EXPECT_EQ((*tar_entries)[0].type, EntryType::Directory);
  EXPECT_EQ((*tar_entries)[1].name, "d/ü.txt");
  EXPECT_EQ((*tar_entries)[1].data, "hello, world");
  EXPECT_EQ((*tar_entries)[1].size, 12u);
  EXPECT_EQ((*tar_entries)[2].type, EntryType::Symlink);
  EXPECT_EQ((*tar_entries)[2].link, "../../out");
  EXPECT_EQ((*tar_entries)[3].type, EntryType::HardLink);
  EXPECT_EQ((*tar_entries)[4].type, EntryType::Other);

  const fs::path zip = root_ / "p.zip";
  // A ZIP entry is a link by its mode, so "l" is given the link type bits along with its target.
  // The other three leave the mode to the builder.
  test::write_zip(zip, {{"../up", "x"}, {"/abs", "y"}, {"ü/f", "zip data"}, {"l", "", AE_IFLNK | 0777, "/etc/passwd"}});
  {
    auto reader = ArchiveReader::open_zip(zip, nullptr, "cancelled");
    ASSERT_TRUE(reader) << reader.error();
    auto entries = read_all(*reader);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 4u);
    // The reader hands out hostile names as they are: refusing them is the policy's job.
    EXPECT_EQ((*entries)[0].name, "../up");
    EXPECT_EQ((*entries)[1].name, "/abs");
    EXPECT_EQ((*entries)[2].name, "ü/f");
    EXPECT_EQ((*entries)[2].data, "zip data");
    EXPECT_EQ((*entries)[3].type, EntryType::Symlink);
    EXPECT_EQ((*entries)[3].link, "/etc/passwd");
  }

  // A missing archive fails when it is opened, before any entry is asked for.
  EXPECT_FALSE(ArchiveReader::open_tar_gz(root_ / "missing.tar.gz", nullptr, "cancelled"));
  EXPECT_FALSE(ArchiveReader::open_zip(root_ / "missing.zip", nullptr, "cancelled"));
}

TEST_F(ArchiveReaderTest, ACancelMidWayStopsTheNextReadAndEveryOneAfter) {
  // Far larger than the 1024-byte buffer below, so after one read most of the entry is still to
  // come and the cancel falls inside its data.
  const std::string data(200'000, 'x');
  const fs::path tgz = root_ / "p.tar.gz";
  test::TarBuilder().file("a", data).file("b", "b").write_gz(tgz);
  const fs::path zip = root_ / "p.zip";
  test::write_zip(zip, {{"a", data}, {"b", "b"}});
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "tar.gz" : "zip");
    // The reader is given a pointer to this flag, so the flag is declared first and outlives it.
    // Each kind starts with a fresh one.
    std::atomic<bool> cancel{false};
    auto reader = kind == 0 ? ArchiveReader::open_tar_gz(tgz, &cancel, "stopped")
                            : ArchiveReader::open_zip(zip, &cancel, "stopped");
    ASSERT_TRUE(reader) << reader.error();
    auto first = reader->next();
    ASSERT_TRUE(first && *first);
    std::uint8_t buffer[1024];
    ASSERT_TRUE(reader->read(buffer, sizeof buffer));
    // Set between two calls that would otherwise succeed. The read must then fail with the text
    // given at opening, and so must the step to the next entry: a cancelled reader does not move
    // on to "b".
    cancel = true;
    auto read = reader->read(buffer, sizeof buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "stopped");
    auto next = reader->next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "stopped");
  }
}

TEST_F(ArchiveReaderTest, ALinkOnDiskIsSeenOnTheWayDown) {
  fs::create_directories(root_ / "out" / "real");
  // The target "elsewhere" is not created, so the link dangles. It must be recognised as a link
  // itself, without following it.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "out" / "d");
  EXPECT_TRUE(lies_below_link(root_ / "out", "d/victim"));
  // The last component counts as well, not just the folders above it. Paths that do not exist yet,
  // as in the last check, have no link on the way and pass.
  EXPECT_TRUE(lies_below_link(root_ / "out", "d"));
  EXPECT_FALSE(lies_below_link(root_ / "out", "real/file"));
  EXPECT_FALSE(lies_below_link(root_ / "out", "new/deeper/file"));
}

}  // namespace
}  // namespace velmora::archives

namespace velmora::archives {
namespace {

// The order is total bytes, files, links, bytes in one file: 1 GiB, 100, 10 and 512 MiB. No
// archive below comes near them, so a failure there has another cause.
const ExtractionLimits kRoomy{1 << 30, 100, 10, 1 << 29};

// What an extraction flushed to the disk, in order, with the size each file had then.
struct Flushes {
  std::vector<std::pair<fs::path, std::uintmax_t>> seen;
  // Drops order and repeats, since a folder may be flushed more than once and the test asks only
  // whether each path was flushed at all.
  std::set<fs::path> paths() const {
    std::set<fs::path> out;
    for (const auto& [path, size] : seen) out.insert(path);
    return out;
  }
};

// Notes each flush, then passes it to the real process, whose result it returns. The record is
// held by reference and must outlive the environment that uses it.
test::TestEnvironment::FlushToDisk recording(Flushes& flushes) {
  return [&flushes](int fd, const fs::path& path) -> std::expected<void, int> {
    std::error_code ec;
    // The size is taken at the moment of the flush, so a file flushed before its last bytes were
    // written shows up as too short. Links are not followed, and anything but a regular file
    // records 0.
    const std::uintmax_t size = fs::is_regular_file(fs::symlink_status(path, ec)) ? fs::file_size(path, ec) : 0;
    flushes.seen.emplace_back(path, size);
    return platform::process_environment().flush_to_disk(fd, path);
  };
}

TEST_F(ArchiveReaderTest, AnExtractionIsOnTheDiskWhenItSucceeds) {
  const Utf8LocaleScope utf8;
  const fs::path tgz = root_ / "p.tar.gz";
  test::TarBuilder()
      .dir("pack/")
      .file("pack/bin/run", "#!/bin/sh\n", 0755)
      .file("pack/lib/a/b/deep.txt", std::string(100000, 'x'))
      .file("pack/empty", "")
      .hardlink("pack/again", "pack/bin/run")
      .write_gz(tgz);
  const fs::path zip = root_ / "p.zip";
  test::write_zip(zip, {{"top/", "", AE_IFDIR | 0755}, {"top/x/y.txt", "why"}, {"top/z", "zed"}});

  for (const auto& [archive, kind] : {std::pair{tgz, ArchiveKind::TarGz}, std::pair{zip, ArchiveKind::Zip}}) {
    SCOPED_TRACE(archive.filename().string());
    Flushes flushes;
    test::TestEnvironment env;
    env.flush_to_disk_with(recording(flushes));
    // Neither "out" nor the folder named after the archive exists yet, so the extraction has to
    // make the parents too. The archive's name keeps the two rounds apart.
    const fs::path dest = root_ / "out" / archive.filename() / "staging";
    ASSERT_TRUE(extract_archive(archive, dest, {.kind = kind, .limits = kRoomy, .env = &env}).has_value());

    // Every file with all of its bytes, every folder and the folder that holds the destination
    // (a hard link is a name in a folder: its data is its target's).
    std::set<fs::path> expected{dest, dest.parent_path()};
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      if (entry.path().filename() != "again") expected.insert(entry.path());
    }
    EXPECT_EQ(flushes.paths(), expected);
    // Checks every recorded flush, not just the last for a path, so flushing a half-written file
    // fails even if it is flushed again later.
    for (const auto& [path, size] : flushes.seen) {
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) { EXPECT_EQ(size, fs::file_size(path)) << path; }
    }
  }
}

TEST_F(ArchiveReaderTest, AFlushThatFailsFailsTheExtraction) {
  const fs::path zip = root_ / "p.zip";
  test::write_zip(zip, {{"a.txt", "a"}, {"b/c.txt", "c"}});
  test::TestEnvironment env;
  // Replaces the flush entirely: only "c.txt" reports an I/O error, and "a.txt" goes through. One
  // failing file must fail the whole extraction.
  env.flush_to_disk_with([](int, const fs::path& path) -> std::expected<void, int> {
    if (path.filename() == "c.txt") return std::unexpected(EIO);
    return {};
  });
  auto r = extract_archive(zip, root_ / "dest", {.kind = ArchiveKind::Zip, .limits = kRoomy, .env = &env});
  ASSERT_FALSE(r.has_value());
  // The text names the full path at the destination, not the entry's name in the archive, and
  // gives the error in words.
  EXPECT_EQ(r.error(), "写入 archive 文件 " + (root_ / "dest" / "b" / "c.txt").string() + " 失败: 磁盘读写出错");
}

}  // namespace
}  // namespace velmora::archives
