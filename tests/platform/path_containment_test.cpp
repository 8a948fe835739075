/*
 * Checks path containment against a real directory tree, where symbolic links decide the answer,
 * and against path text alone. The fixture gives each of its tests a fresh temporary base with a
 * root folder and a sibling outside it, and the tests then add links between the two.
 * resolves_within must follow links in both the candidate and the root, while
 * first_link_below_folder_named looks for a link on the way down to a path.
 */
#include "platform/path_containment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace velmora::paths {
namespace {

namespace fs = std::filesystem;

class PathContainment : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "velmora-contain-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
    base_ = fs::path(::mkdtemp(pattern.data()));
    root_ = base_ / "data";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_ / "deep");
    std::ofstream(root_ / "inner.txt") << "in";
    std::ofstream(outside_ / "secret.txt") << "out";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing, and remove_all deletes links
    // without following them.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_, root_, outside_;
};

// A textual check let a link inside the folder, or a chain of them, lead anywhere.
TEST_F(PathContainment, LinksAreFollowedBeforeTheComparison) {
  fs::create_symlink(outside_ / "secret.txt", root_ / "to-outside.txt");
  fs::create_symlink("inner.txt", root_ / "to-inner.txt");
  fs::create_symlink("hop2", root_ / "hop1");
  fs::create_symlink("../outside/secret.txt", root_ / "hop2");
  // A relative target starts at the folder that holds the link: from sub, ../sub is sub again, so
  // self/inner.txt means sub/inner.txt, which need not exist.
  fs::create_symlink("../sub", root_ / "sub" / "self");
  // The target does not exist, but creating a file through this link would put it outside, so the
  // target still decides.
  fs::create_symlink(outside_ / "new.txt", root_ / "dangling.txt");
  fs::create_symlink(outside_, root_ / "out-dir");
  fs::create_symlink(outside_ / "deep", root_ / "deep-link");
  fs::create_symlink(root_, base_ / "data-link");
  fs::create_directories(base_ / "data2");
  struct Case {
    const char* name;
    fs::path candidate;
    fs::path root;
    bool or_equal;
    bool inside;
  };
  // For deep-link/../secret.txt the dot-dot applies to the link's target, outside/deep, and gives
  // outside/secret.txt. Cancelling it in the text first would give data/secret.txt and a wrong
  // yes.
  const Case cases[] = {
      {"the root itself, allowed", root_, root_, true, true},
      {"the root itself, strict", root_ / "sub" / "..", root_, false, false},
      {"a plain file", root_ / "inner.txt", root_, false, true},
      {"a new name in a new folder", root_ / "new" / "deeper" / "x.pdf", root_, false, true},
      {"dot-dot out", root_ / ".." / "outside" / "secret.txt", root_, false, false},
      {"a link to a file outside", root_ / "to-outside.txt", root_, false, false},
      {"a link to a file inside", root_ / "to-inner.txt", root_, false, true},
      {"a two-link chain out", root_ / "hop1", root_, false, false},
      {"a relative link staying in", root_ / "sub" / "self" / "inner.txt", root_, false, true},
      {"a dangling link out", root_ / "dangling.txt", root_, false, false},
      {"a new name below a linked folder", root_ / "out-dir" / "new.txt", root_, false, false},
      {"dot-dot after a link goes up from its target", root_ / "deep-link" / ".." / "secret.txt", root_, false, false},
      {"a missing folder then back through a link", root_ / "gone" / ".." / "out-dir" / "x", root_, false, false},
      {"the root named through a link", root_ / "inner.txt", base_ / "data-link", false, true},
      {"a candidate named through a link to the root", base_ / "data-link" / "x", root_, false, true},
      {"a sibling sharing the root's prefix", base_ / "data2" / "x", root_, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inside = resolves_within(c.candidate, c.root, c.or_equal);
    // A failure to resolve is a different result from "not inside", so it is ruled out before the
    // value is read.
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(*inside, c.inside) << c.candidate;
  }
  EXPECT_EQ(*resolve_links(root_ / "hop1"), outside_ / "secret.txt");
  EXPECT_EQ(*resolve_links(root_ / "deep-link" / ".." / "secret.txt"), outside_ / "secret.txt");
}

TEST_F(PathContainment, RelativePathsStartAtTheWorkingFolderAndLoopsFail) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  auto relative = resolves_within("sub/x.txt", root_, false);
  auto escaping = resolves_within("../outside", root_, false);
  // The working folder belongs to the whole process. Restoring it before the assertions keeps a
  // failing ASSERT from leaving later tests in a folder that TearDown removes.
  fs::current_path(before);
  ASSERT_TRUE(relative && escaping);
  EXPECT_TRUE(*relative);
  EXPECT_FALSE(*escaping);

  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  auto loop = resolves_within(root_ / "loop-a" / "x", root_, false);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), std::system_category().message(ELOOP));
  EXPECT_FALSE(resolves_within(root_ / "loop-a", root_, false).value_or(false));
}

TEST(LexicallyWithin, ComparesNormalFormsComponentByComponent) {
  EXPECT_TRUE(lexically_within("/a/b/./c", "/a/b/", false));
  EXPECT_FALSE(lexically_within("/a/b", "/a/b/", false));
  EXPECT_TRUE(lexically_within("/a/b", "/a/b/", true));
  // /a/bc shares the characters of /a/b but not its last component, and /a/b/../c normalises to
  // /a/c, so neither is inside.
  EXPECT_FALSE(lexically_within("/a/bc", "/a/b", true));
  EXPECT_FALSE(lexically_within("/a/b/../c", "/a/b", true));
}

// The nearest folder of the name is the root: a linked folder above it (a home under a folder
// that happens to carry the name) is not looked at, and one below it is found.
TEST_F(PathContainment, TheNearestFolderOfTheNameIsTheRootOfTheLinkCheck) {
  const fs::path upper = root_ / "jobs" / "home";
  fs::create_directories(upper);
  fs::create_directories(outside_ / "share");
  fs::create_directory_symlink(outside_ / "share", upper / "share-link");
  const fs::path jobs = upper / "share-link" / "app" / "jobs";
  // Created through share-link, so these folders really live under outside/share.
  fs::create_directories(jobs / "job-1");
  // Starting from the upper jobs folder would report share-link here.
  EXPECT_EQ(first_link_below_folder_named(jobs / "index.json", "jobs"), std::nullopt);
  EXPECT_EQ(first_link_below_folder_named(jobs, "jobs"), std::nullopt);
  EXPECT_EQ(first_link_below_folder_named(jobs / "job-1" / "document.json", "jobs"), std::nullopt);
  fs::create_directory_symlink(outside_, jobs / "job-2");
  // The answer is the path of the link itself, not its target, and the names below it need not
  // exist.
  EXPECT_EQ(first_link_below_folder_named(jobs / "job-2" / "translations" / "x.json", "jobs"), jobs / "job-2");
  // Without a folder of that name on the path the answer is empty too.
  EXPECT_EQ(first_link_below_folder_named(outside_ / "x.json", "jobs"), std::nullopt);
}

}  // namespace
}  // namespace velmora::paths
