#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "store_test_support.h"
#include "velmora_jobs/store/listing_cache.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

class ListingCacheRule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "velmora-listing-cache-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    use_jobs_folder("jobs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A jobs folder of its own, with an index file.
  void use_jobs_folder(const std::string& name) {
    jobs_ = root_ / name;
    write_file(jobs_ / "index.json", R"({"schemaVersion":1,"jobs":[]})");
  }

  fs::path root_, jobs_;
  ListingCache cache_;
};

// Every view of the index (the kept one, the listing's, the writer's outcome) asks this rule:
// a write of the folder by this process, or any change of the file or its journal, ends it.
TEST_F(ListingCacheRule, AKeptIndexHoldsUntilItsFolderIsWrittenOrItsFilesChange) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"another folder written", [this] { cache_.note_written(root_ / "other"); }, true},
      {"the jobs folder written", [this] { cache_.note_written(jobs_); }, false},
      {"the file replaced", [this] { write_file(jobs_ / "index.json", R"({"schemaVersion":1,"jobs":[ ]})"); }, false},
      {"a journal line added", [this] { write_file(jobs_ / "index.json.journal", "R []\n"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_jobs_folder("jobs-" + std::to_string(++n));
    const auto index = std::make_shared<const VelmoraJobIndex>();
    const JournaledMark mark = journaled_mark_of(jobs_ / "index.json");
    const std::uint64_t generation = cache_.written_generation(jobs_);
    cache_.keep_index(jobs_, mark, generation, index, false);
    c.change();
    EXPECT_EQ(cache_.holds_index(jobs_, mark, generation), c.holds);
    EXPECT_EQ(cache_.kept_index(jobs_, false) == index, c.holds);
  }
}

TEST_F(ListingCacheRule, AnIndexReadFromDiskCountsAsWrittenOnlyAfterAFold) {
  const auto index = std::make_shared<const VelmoraJobIndex>();
  const JournaledMark read_at = journaled_mark_of(jobs_ / "index.json");
  cache_.keep_index(jobs_, read_at, 0, index, /*written=*/false);
  EXPECT_EQ(cache_.kept_index(jobs_, true), nullptr);
  EXPECT_EQ(cache_.kept_index(root_ / "elsewhere", false), nullptr);

  // A fold rewrote the file as the writer would: the same list, kept at the new marks.
  cache_.note_written(jobs_);
  write_file(jobs_ / "index.json", R"({"schemaVersion":1,"jobs":[]} )");
  const JournaledMark folded = journaled_mark_of(jobs_ / "index.json");
  cache_.note_written(jobs_);
  cache_.note_index_moved(jobs_, read_at, folded, cache_.written_generation(jobs_));
  EXPECT_EQ(cache_.kept_index(jobs_, true), index);
}

}  // namespace
}  // namespace velmora::jobs
