#include "platform/replace_file.h"

#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace velmora::files {
namespace {

namespace fs = std::filesystem;

// The bytes in one piece, as the environment hands them to replace_file_pieces.
std::expected<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view bytes,
                                                 const ReplaceOptions& options = {}) {
  return platform::process_environment().replace_file(target, bytes, options);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "velmora-replace-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ReplaceFile, TemporarySiblingsAreUniqueInTheTargetsFolder) {
  const fs::path target = dir_ / "index.json";
  std::set<fs::path> seen;
  for (int i = 0; i < 100; ++i) {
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
  ASSERT_TRUE(replace_file(target, ""));
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(replace_file(target, std::string(1 << 20, 'x')));
  EXPECT_EQ(read_file(target).size(), 1u << 20);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.json"});
}

TEST_F(ReplaceFile, PiecesLandInOrderAndAFailedPieceWriteFailsTheWhole) {
  const fs::path target = dir_ / "pieces.json";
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
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, ReplaceStep::WriteTemporary);
}

TEST_F(ReplaceFile, AnExactModeIsKeptWhateverTheUmask) {
  const fs::path target = dir_ / "secret";
  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(replace_file(target, "a", {.mode = 0755, .exact_mode = true}));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(target), 0755u);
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
  EXPECT_EQ(no_folder.error().error_number, ENOTDIR);
  EXPECT_FALSE(no_folder.error().cause.empty());

  // A non-empty folder in the target's place cannot be renamed over.
  const fs::path folder_target = dir_ / "folder.json";
  fs::create_directories(folder_target / "inside");
  auto commit = replace_file(folder_target, "x");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().step, ReplaceStep::Commit);
  EXPECT_EQ(commit.error().path, folder_target);

  EXPECT_EQ(read_file(target), "old");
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
  EXPECT_EQ(read_file(written), "newer");
  EXPECT_EQ(read_file(target), "new");
}

}  // namespace
}  // namespace velmora::files
