// The settings rules every variable is read by, the real process's reader and its free space.
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "shared/temp_home.h"
#include "shared/test_environment.h"

namespace velmora::platform {
namespace {

TEST(EnvironmentSettings, TextWordAndFlagFollowOneRule) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> text;
    std::optional<std::string> word;
    bool flag;
    // The same switch where it is on unless switched off.
    bool flag_otherwise_on;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt, false, true},
      {"empty", "", "", "", false, false},
      {"padded yes", " Yes ", " Yes ", "yes", true, true},
      {"capitals", "TRUE", "TRUE", "true", true, true},
      {"one", "1", "1", "1", true, true},
      {"on between wide spaces", "\u3000on\u3000", "\u3000on\u3000", "on", true, true},
      {"debug", "Debug", "Debug", "debug", true, true},
      {"padded no", " NO ", " NO ", "no", false, false},
      {"fast", "fast", "fast", "fast", false, false},
      {"two", "2", "2", "2", false, true},
      {"enabled", "enabled", "enabled", "enabled", false, true},
      {"not UTF-8", "\xFF", std::nullopt, std::nullopt, false, true},
  };
  velmora::test::TestEnvironment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("VELMORA_TEST_SETTING", c.value);
    EXPECT_EQ(env.text("VELMORA_TEST_SETTING"), c.text);
    EXPECT_EQ(env.word("VELMORA_TEST_SETTING"), c.word);
    EXPECT_EQ(env.flag("VELMORA_TEST_SETTING"), c.flag);
    EXPECT_EQ(env.flag("VELMORA_TEST_SETTING", /*otherwise=*/true), c.flag_otherwise_on);
  }
}

TEST(ProcessEnvironment, ReadsTheProcessAndKeepsTheUsualWaits) {
  const Environment& process = process_environment();
  ::setenv("VELMORA_TEST_PROCESS_READ", "  kept as set ", 1);
  EXPECT_EQ(process.variable("VELMORA_TEST_PROCESS_READ"), "  kept as set ");
  ::unsetenv("VELMORA_TEST_PROCESS_READ");
  EXPECT_EQ(process.variable("VELMORA_TEST_PROCESS_READ"), std::nullopt);
  EXPECT_EQ(process.wait(Wait::download_stall, std::chrono::milliseconds(60'000)), std::chrono::milliseconds(60'000));

  // A test's environment falls back to the process for what it does not set.
  velmora::test::TestEnvironment env;
  ::setenv("VELMORA_TEST_PROCESS_READ", "process", 1);
  EXPECT_EQ(env.variable("VELMORA_TEST_PROCESS_READ"), "process");
  env.unset("VELMORA_TEST_PROCESS_READ");
  EXPECT_EQ(env.variable("VELMORA_TEST_PROCESS_READ"), std::nullopt);
  ::unsetenv("VELMORA_TEST_PROCESS_READ");
}

TEST(ProcessEnvironment, MeasuresAFolderNotYetMadeOnItsNearestAncestor) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  auto existing = process_environment().free_space(base);
  auto missing = process_environment().free_space(base / "velmora-no-such-folder" / "below");
  ASSERT_TRUE(existing.has_value()) << existing.error();
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_GT(*missing, 0u);
  // Both name the same volume; other writers may change its free space between the two reads.
  EXPECT_LT(*missing > *existing ? *missing - *existing : *existing - *missing, std::uint64_t{1} << 30);
}

// A removal reaches the disk before it returns: the folder that held what went is flushed, and
// nothing is flushed for a removal that found nothing.
TEST(EnvironmentFiles, ARemovalFlushesTheFolderThatHeldIt) {
  namespace fs = std::filesystem;
  const fs::path root = test::make_temp_home("velmora-env-remove");
  fs::create_directories(root / "runs" / "run-1" / "chunk-0001");
  std::ofstream(root / "runs" / "run-1" / "chunk-0001" / "page.pdf") << "page";
  test::TestEnvironment env;
  std::vector<fs::path> flushed;
  env.flush_to_disk_with([&](int fd, const fs::path& path) -> std::expected<void, int> {
    flushed.push_back(path);
    return process_environment().flush_to_disk(fd, path);
  });
  EXPECT_FALSE(env.remove_all(root / "runs" / "run-1"));
  EXPECT_FALSE(fs::exists(root / "runs" / "run-1"));
  EXPECT_EQ(flushed, (std::vector<fs::path>{root / "runs"}));
  EXPECT_FALSE(env.remove_all(root / "runs" / "never-there"));
  EXPECT_EQ(flushed.size(), 1u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::platform
