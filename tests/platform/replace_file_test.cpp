/*
 * Replaces real files in a fresh temporary folder and checks three things after a success or a
 * failure: the target's bytes, the names left in its folder, and the step and cause a failure
 * reports. Contents go through the process environment or straight to replace_file_pieces; the
 * other tests commit a file that is already written, copy from a source, read the writer's process
 * id out of temporary names, and rename paths. The expected order is a temporary sibling written
 * in full, then checked, then renamed over the target, so a failure at any of these steps leaves
 * the old target as it was.
 */
#include "platform/replace_file.h"

#include "platform/environment.h"
#include "shared/small_volume.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velmora::files {
namespace {

namespace fs = std::filesystem;

// The bytes in one piece, as the environment hands them to replace_file_pieces.
std::expected<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view bytes,
                                                 const ReplaceOptions& options = {}) {
  return platform::process_environment().replace_file(target, bytes, options);
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened also reads as "", so an empty result alone does not prove that
  // the file exists; names_in settles that.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // Dot files and folders are listed too, so a leftover temporary shows up whatever its name.
  // Subfolders are not entered.
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. After a failed stat the zeroed struct gives mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps the permission, set-id and sticky bits, so a regular file
  // with rw------- compares equal to 0600.
  return st.st_mode & 07777;
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six X at the very end and overwrites them in place, so the pattern has to
    // be a writable string.
    std::string pattern = (fs::path(::testing::TempDir()) / "velmora-replace-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    // The error_code overload does not throw, so a folder that cannot be fully removed does not
    // fail the test that used it.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ReplaceFile, TemporarySiblingsAreUniqueInTheTargetsFolder) {
  const fs::path target = dir_ / "index.json";
  std::set<fs::path> seen;
  for (int i = 0; i < 100; ++i) {
    // The target itself is not created here: a sibling's name is derived from the path alone, and
    // must differ between calls even for the same target.
    fs::path tmp = unique_temporary_sibling(target);
    EXPECT_EQ(tmp.parent_path(), dir_);
    EXPECT_TRUE(tmp.filename().string().starts_with("index.json.")) << tmp;
    EXPECT_EQ(tmp.extension(), ".tmp");
    EXPECT_TRUE(seen.insert(tmp).second) << "repeated " << tmp;
  }
}

TEST_F(ReplaceFile, WritesNewAndReplacesExistingLeavingOnlyTheTarget) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(replace_file(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // Empty contents are a valid replacement: the five bytes of "first" must be gone, not kept
  // because there was nothing to write.
  ASSERT_TRUE(replace_file(target, ""));
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(replace_file(target, std::string(1 << 20, 'x')));
  EXPECT_EQ(read_file(target).size(), 1u << 20);
  // Three replacements went through this folder, so a temporary left by any of them would appear
  // as a second name.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

TEST_F(ReplaceFile, PiecesLandInOrderAndAFailedPieceWriteFailsTheWhole) {
  const fs::path target = dir_ / "pieces.json";
  // The callback pushes its pieces through put, and they are joined in call order. The empty piece
  // in the middle adds nothing and must not end the write.
  ASSERT_TRUE(replace_file_pieces(target, [](const PieceSink& put) {
    put("one ");
    put("");
    put("two");
  }));
  EXPECT_EQ(read_file(target), "one two");
  // A target whose folder is gone: the first piece fails, the later ones are dropped.
  auto failed = replace_file_pieces(dir_ / "gone" / "x", [](const PieceSink& put) {
    put("a");
    put("b");
  });
  // The callback ignores what put did and returns normally, so the failure has to reach the caller
  // through the result of the whole call.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, ReplaceStep::WriteTemporary);
}

TEST_F(ReplaceFile, AnExactModeIsKeptWhateverTheUmask) {
  const fs::path target = dir_ / "secret";
  // This mask would cut a plain creation mode of 0755 down to 0700. It belongs to the whole
  // process, hence the restore straight after the call.
  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(replace_file(target, "a", {.mode = 0755, .exact_mode = true}));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(target), 0755u);
  // The target now exists with 0755. The new mode must come from the options and not be inherited
  // from the file being replaced.
  ASSERT_TRUE(replace_file(target, "b", {.mode = 0600, .exact_mode = true}));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(ReplaceFile, FailuresNameTheStepAndLeaveTheTargetAndNoTemporaryBehind) {
  const fs::path target = dir_ / "list.json";
  ASSERT_TRUE(replace_file(target, "old"));

  // No folder to write the temporary file in: a file stands where the folder should be.
  auto no_folder = replace_file(dir_ / "list.json" / "inner.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, ReplaceStep::WriteTemporary);
  // A path component that is a regular file gives ENOTDIR, where a missing folder would give
  // ENOENT.
  EXPECT_EQ(no_folder.error().error_number, ENOTDIR);
  EXPECT_FALSE(no_folder.error().cause.empty());

  // A non-empty folder in the target's place cannot be renamed over.
  const fs::path folder_target = dir_ / "folder.json";
  fs::create_directories(folder_target / "inside");
  // Here the temporary can be written, since the parent folder is fine; only the rename onto the
  // folder fails, which makes this a Commit failure.
  auto commit = replace_file(folder_target, "x");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().step, ReplaceStep::Commit);
  // The failure carries the path the caller asked for, not the temporary name it has no knowledge
  // of.
  EXPECT_EQ(commit.error().path, folder_target);

  EXPECT_EQ(read_file(target), "old");
  // The failed commit had already written its temporary beside folder.json, so this also proves
  // that it was removed.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"folder.json", "list.json"}));
}

TEST_F(ReplaceFile, AWrittenFileMovesOverTheTargetOrBothStayAsTheyWere) {
  const fs::path target = dir_ / "page-0001.pdf";
  const fs::path written = dir_ / ".page-0001.pdf.output";
  ASSERT_TRUE(replace_file(target, "old"));
  ASSERT_TRUE(replace_file(written, "new"));
  ASSERT_TRUE(commit_written_file(written, target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"page-0001.pdf"}));

  // The first commit moved the written file away, so a second one finds no source. That counts as
  // a failure of the writing step, not of the commit.
  auto missing = commit_written_file(written, target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReplaceStep::WriteTemporary);
  EXPECT_EQ(missing.error().error_number, ENOENT);

  const fs::path folder_target = dir_ / "folder.pdf";
  fs::create_directories(folder_target / "inside");
  ASSERT_TRUE(replace_file(written, "newer"));
  auto commit = commit_written_file(written, folder_target);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().step, ReplaceStep::Commit);
  // The written file belongs to the caller, so a failed commit keeps it for another try, unlike
  // the temporary that replace_file makes and removes itself.
  EXPECT_EQ(read_file(written), "newer");
  EXPECT_EQ(read_file(target), "new");
}

std::string random_bytes(std::size_t n) {
  // The fixed seed makes the bytes repeatable and makes a shorter result a prefix of a longer one:
  // the 100,000 old bytes below are the start of the 155,000 new ones, so old and new differ only
  // in length and tail.
  std::mt19937 random(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// A real full disk: a small tmpfs with 64 KiB, 8 KiB or nothing left and a 100 KB file in place.
// A 155 KB replacement (written or copied) fails naming the disk, and the old file stays byte for
// byte with nothing beside it.
TEST_F(ReplaceFile, AFullDiskFailsNamingTheDiskAndKeepsTheOldFile) {
  std::string why;
  // 512 KiB is 524,288 bytes, room for the old 100,000 and the new 155,000 together. It is the
  // filler that makes the disk full, so the same replacement can succeed once the filler is
  // emptied.
  auto volume = test::SmallVolume::mount(dir_ / "small", 512 * 1024, why);
  // Where the volume cannot be mounted the test is skipped with the reason rather than failed.
  if (!volume) GTEST_SKIP() << why;
  const fs::path target = volume->folder() / "book.pdf";
  const std::string old_bytes = random_bytes(100'000);
  ASSERT_TRUE(replace_file(target, old_bytes));
  const fs::path source = dir_ / "new.pdf";  // outside the small volume
  const std::string new_bytes = random_bytes(155'000);
  ASSERT_TRUE(replace_file(source, new_bytes));

  for (std::uint64_t left : {std::uint64_t{65'536}, std::uint64_t{8'192}, std::uint64_t{0}}) {
    SCOPED_TRACE(left);
    volume->fill_leaving(left);
    auto written = replace_file(target, new_bytes);
    auto copied = platform::process_environment().replace_file_with_copy(target, source);
    // Both ways of replacing must fail alike, so their errors go through the same checks. A null
    // pointer stands for a replacement that wrongly succeeded.
    for (const ReplaceFailure* f : {written ? nullptr : &written.error(), copied ? nullptr : &copied.error()}) {
      ASSERT_NE(f, nullptr) << "a replacement on a full disk answered ok";
      EXPECT_EQ(f->step, ReplaceStep::WriteTemporary);
      EXPECT_EQ(f->error_number, ENOSPC);
      EXPECT_EQ(f->cause, "磁盘空间不足：" + volume->folder().string() + " 所在的磁盘已满，请释放一些空间后重试。");
    }
    EXPECT_EQ(read_file(target), old_bytes);
    // The filler is the volume's own file. Anything beyond these two names would be a partial
    // temporary still using up the full disk.
    EXPECT_EQ(names_in(volume->folder()), (std::set<std::string>{".filler", "book.pdf"}));
    // Frees the room again so that the next round starts from the same state and leaves exactly
    // its own amount.
    volume->empty_filler();
  }
  // With room again both go through.
  ASSERT_TRUE(platform::process_environment().replace_file_with_copy(target, source));
  EXPECT_EQ(read_file(target), new_bytes);
}

TEST_F(ReplaceFile, TheFinishedFileIsCheckedBeforeItTakesThePlace) {
  const fs::path target = dir_ / "page.pdf";
  ASSERT_TRUE(replace_file(target, "old"));
  struct Case {
    std::string name;
    ReplaceOptions options;
    std::string cause;
  };
  std::vector<Case> cases;
  cases.push_back({"a size other than expected", {.expected_size = 4}, "写入的文件有 3 字节，应为 4 字节。"});
  ReplaceOptions refusing;
  // A returned text refuses the file and becomes the failure's cause word for word, so the two
  // texts below also reveal what the check saw.
  refusing.check = [](const fs::path& written) -> std::optional<std::string> {
    // The check sees the whole, flushed file under its temporary name.
    return std::string(read_file(written) == "new" && written.filename() != "page.pdf" ? "not a single page"
                                                                                       : "saw something else");
  };
  cases.push_back({"the caller's check refusing", refusing, "not a single page"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replaced = replace_file(target, "new", c.options);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, ReplaceStep::Check);
    EXPECT_EQ(replaced.error().cause, c.cause);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"page.pdf"});
  }
  // The contents have exactly 3 bytes, so the size check passes and the file takes its place.
  ASSERT_TRUE(replace_file(target, "new", {.expected_size = 3}));
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(ReplaceFile, ACopyTakesTheWholeSourceOrFailsAtItsRead) {
  const fs::path source = dir_ / "source.pdf";
  const std::string bytes = random_bytes(3 << 20);  // more than one read
  ASSERT_TRUE(replace_file(source, bytes));
  const fs::path target = dir_ / "copy.pdf";
  auto copied =
      platform::process_environment().replace_file_with_copy(target, source, {.mode = 0600, .exact_mode = true});
  ASSERT_TRUE(copied);
  // On success the result holds the number of bytes copied, here 3 << 20 = 3,145,728.
  EXPECT_EQ(*copied, bytes.size());
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);

  // Two sources that cannot be read: a name that does not exist and a folder. Both must be blamed
  // on the source's path and leave the earlier copy in place.
  for (const fs::path& unreadable : {dir_ / "missing.pdf", dir_}) {
    auto failed = platform::process_environment().replace_file_with_copy(target, unreadable);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, ReplaceStep::ReadSource);
    EXPECT_EQ(failed.error().path, unreadable);
    EXPECT_EQ(read_file(target), bytes);
  }
}

TEST_F(ReplaceFile, TemporarySiblingNamesGiveTheirWriter) {
  const std::string own = unique_temporary_sibling(dir_ / "manifest.json").filename().string();
  EXPECT_EQ(temporary_sibling_owner(own), ::getpid());
  EXPECT_EQ(temporary_sibling_owner(own, "manifest.json"), ::getpid());
  // With a target name given, a well-formed sibling of some other file is not accepted.
  EXPECT_EQ(temporary_sibling_owner(own, "book.pdf"), std::nullopt);
  EXPECT_EQ(temporary_sibling_owner("book.pdf.123-4-0badf00d.tmp", "book.pdf"), 123);
  // Each name breaks the pattern in one way: no suffix at all, no middle part, upper-case hex,
  // seven hex digits instead of eight, a letter in the process id, a missing field, an empty
  // target name, and a ten-digit process id.
  for (const char* other : {"book.pdf", "book.pdf.tmp", "book.pdf.123-4-0BADF00D.tmp", "book.pdf.123-4-badf00d.tmp",
                            "book.pdf.x23-4-0badf00d.tmp", "book.pdf.123-0badf00d.tmp", ".123-4-0badf00d.tmp",
                            "book.pdf.1234567890-4-0badf00d.tmp"}) {
    EXPECT_EQ(temporary_sibling_owner(other), std::nullopt) << other;
  }
}

// Any legal name can be replaced: a sibling that would pass 255 bytes has its name cut (on a
// character's start), and the cut sibling still gives its writer for the leftover sweep.
TEST_F(ReplaceFile, NamesUpTo255BytesAreReplacedAndTheirSiblingsKnown) {
  for (std::string_view unit : {std::string_view("a"), std::string_view("报")}) {
    for (std::size_t bytes : {229u, 234u, 240u, 250u, 254u, 255u}) {
      std::string name;
      while (name.size() + unit.size() <= bytes - 4) name += unit;
      // Fills what whole characters could not. For 234 bytes of the three-byte character, 76 of
      // them make 228, two x make 230, and ".pdf" brings the name to 234.
      name.append(bytes - name.size() - 4, 'x');
      name += ".pdf";
      SCOPED_TRACE(std::to_string(bytes) + " bytes of " + std::string(unit));
      const fs::path target = dir_ / name;
      ASSERT_TRUE(replace_file(target, "one"));
      // The second round replaces an existing file, so a long name is tried both as a new target
      // and as an old one.
      auto again = replace_file(target, "two");
      ASSERT_TRUE(again) << again.error().cause;
      EXPECT_EQ(read_file(target), "two");
      EXPECT_EQ(names_in(dir_), std::set<std::string>{name});
      const std::string sibling = unique_temporary_sibling(target).filename().native();
      EXPECT_LE(sibling.size(), kMaxNameBytes);
      EXPECT_EQ(temporary_sibling_owner(sibling, name), ::getpid());
      // "other" takes the place of the first five bytes, so the length stays the same and only the
      // start of the name tells the two targets apart.
      EXPECT_EQ(temporary_sibling_owner(sibling, "other" + name.substr(5)), std::nullopt);
      fs::remove(target);
    }
  }
}

TEST_F(ReplaceFile, ARenameMovesFilesAndFoldersOrSaysWhyNot) {
  ASSERT_TRUE(replace_file(dir_ / "a", "a"));
  fs::create_directories(dir_ / "folder" / "inside");
  // The result is an error code that converts to false on success, so EXPECT_FALSE means that the
  // rename worked.
  EXPECT_FALSE(rename_path(dir_ / "a", dir_ / "folder" / "b"));
  EXPECT_FALSE(rename_path(dir_ / "folder", dir_ / "moved"));
  // The file went into the folder as b and then moved along with it, so one read proves both
  // renames.
  EXPECT_EQ(read_file(dir_ / "moved" / "b"), "a");
  EXPECT_EQ(rename_path(dir_ / "gone", dir_ / "x").value(), ENOENT);
}

}  // namespace
}  // namespace velmora::files
