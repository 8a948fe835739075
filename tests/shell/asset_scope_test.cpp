/*
 * Checks which file paths resolve_asset_path accepts, using a real directory tree with symbolic
 * links in it. A request is percent-decoded and followed to its real location, and that location,
 * not the text of the request, decides the outcome. The fixture builds the tree anew for each test
 * and removes it afterwards.
 */
#include "shell/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace velmora::shell {
namespace {
namespace fs = std::filesystem;

class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("velmora-asset-" + std::to_string(::getpid()));
    // Clears what a crashed run with the same process id may have left, since create_symlink fails
    // on an existing name.
    fs::remove_all(root);
    data = root / "data";
    fs::create_directories(data / "jobs" / "job-1" / "pages");
    std::ofstream(data / "jobs" / "job-1" / "pages" / "page 1.png") << "png";
    std::ofstream(data / "secret.txt") << "secret";
    std::ofstream(root / "outside.txt") << "outside";
    fs::create_symlink(root / "outside.txt", data / "jobs" / "job-1" / "link.txt");
    fs::create_symlink(data / "jobs" / "job-1", root / "alias");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, data;
};

TEST_F(AssetScope, ServesFilesAtAnyDepthBelowTheJobsFolder) {
  auto p = resolve_asset_path((data / "jobs/job-1/pages/page%201.png").string(), data);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, fs::canonical(data / "jobs/job-1/pages/page 1.png"));
  // A link from outside into the jobs folder resolves to a file inside it.
  EXPECT_TRUE(resolve_asset_path((root / "alias/pages/page 1.png").string(), data));
}

TEST_F(AssetScope, RefusesPathsThatResolveOutsideTheJobsFolder) {
  // The jobs folder itself, a folder below it and a missing file are refused with the same error
  // as a path outside. The last entry decodes to jobs/../secret.txt.
  for (fs::path p : {data / "jobs/../secret.txt", data / "jobs/job-1/link.txt", data / "jobs", data / "jobs/job-1",
                     data / "secret.txt", data / "jobs/missing.png", fs::path("relative/jobs/x"),
                     fs::path(data.string() + "/jobs%2F..%2Fsecret.txt")}) {
    SCOPED_TRACE(p.string());
    auto r = resolve_asset_path(p.string(), data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("asset protocol not configured to allow the path: "));
  }
}

}  // namespace
}  // namespace velmora::shell
