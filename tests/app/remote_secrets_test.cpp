/*
 * Checks that remote service credentials survive a round trip through a file only its owner can
 * read, that malformed content is reported, and that the two commands are registered. With the
 * session bus address removed from the environment, storing and loading work on a file in a
 * temporary folder, which the tests also inspect directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/command.h"
#include "app/remote_secrets.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

class RemoteSecretsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: the owner-only file is the store.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Only the path is chosen here; the folder is not created, so storing has to work when it does
    // not exist yet.
    dir_ = fs::temp_directory_path() / ("velmora-secrets-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RemoteSecretsFile, StoresOwnerOnlyAndReadsBack) {
  // A missing folder is not an error: it loads as secrets with nothing set.
  auto empty = load_remote_api_secrets(dir_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, RemoteApiSecrets{});

  // A quote and non-ASCII text show that escaping and encoding survive the round trip.
  RemoteApiSecrets secrets{"tok\"en", "密码"};
  ASSERT_TRUE(store_remote_api_secrets(dir_, secrets, platform::process_environment()));
  fs::path file = dir_ / kRemoteSecretsFileName;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / (std::string(kRemoteSecretsFileName) + ".tmp")));
  auto loaded = load_remote_api_secrets(dir_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, secrets);
}

TEST_F(RemoteSecretsFile, EmptyValuesRemoveTheFile) {
  ASSERT_TRUE(store_remote_api_secrets(dir_, {"a", ""}, platform::process_environment()));
  // The earlier store matters: without it the check below would hold even if this call did
  // nothing.
  ASSERT_TRUE(store_remote_api_secrets(dir_, {"", ""}, platform::process_environment()));
  EXPECT_FALSE(fs::exists(dir_ / kRemoteSecretsFileName));
}

TEST_F(RemoteSecretsFile, AMalformedFileIsReportedNotReplaced) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / kRemoteSecretsFileName) << "{\"internalToken\": 5}";
  auto loaded = load_remote_api_secrets(dir_);
  ASSERT_FALSE(loaded);
  // Two fragments are looked for instead of the full text: the message for the user and the
  // parser's reason, which names the value it met.
  EXPECT_NE(loaded.error().find("远程服务凭据文件格式错误"), std::string::npos) << loaded.error();
  EXPECT_NE(loaded.error().find("invalid type: integer `5`, expected a string"), std::string::npos);
}

TEST(RemoteSecretsCommands, AreOurOwnRowsBesideTheSurface) {
  commands::CommandRegistry registry;
  register_remote_secrets_commands(registry);
  const commands::CommandRow* get = registry.find("get_velmora_remote_api_secrets");
  const commands::CommandRow* set = registry.find("set_velmora_remote_api_secrets");
  ASSERT_NE(get, nullptr);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->mode, commands::RunMode::Task);
  // The count is asserted first because the lines below index into the list. The keys are the
  // names callers pass, so renaming one breaks them.
  ASSERT_EQ(set->args.size(), 2u);
  EXPECT_EQ(set->args[0].key, "internalToken");
  EXPECT_EQ(set->args[1].key, "bodyPassword");
}

}  // namespace
}  // namespace velmora::app
