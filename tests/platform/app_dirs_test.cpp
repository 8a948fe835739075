/*
 * Checks where the folder lookups point for given environment variables and user-dirs.dirs
 * contents. The fixture builds a private home under the temporary folder and changes the
 * environment of the whole process for the length of a test. Tests then change a variable or
 * rewrite the file and call the lookup again, so they rely on the lookups reading both afresh. The
 * last two tests look at the folder of the running program and the temporary folder instead.
 */
#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

namespace velmora::app_dirs {
namespace {

namespace fs = std::filesystem;

// A fresh temporary home; every XDG variable the lookups read is saved and set or cleared for
// the test, and put back afterwards, so nothing reaches the real home.
class AppDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs that run at the same time apart; a folder
    // left behind under the same name is removed first.
    root_ = fs::temp_directory_path() / ("velmora-app-dirs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, so TearDown unsets it again instead of leaving it
      // empty. The value is copied because a later setenv may invalidate the pointer from getenv.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    set("HOME", home().string());
    set("XDG_DATA_HOME", std::nullopt);
    set("XDG_CONFIG_HOME", std::nullopt);
    set("XDG_CACHE_HOME", (root_ / "cache").string());
  }

  // GoogleTest runs this after a failed ASSERT too, so the next test in the process still finds
  // the original environment.
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
    fs::remove_all(root_);
  }

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  fs::path home() const { return root_ / "home"; }

  void write_user_dirs(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    // Opening the stream truncates the file, so a second call for the same folder replaces the
    // earlier text.
    std::ofstream(config / "user-dirs.dirs") << text;
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AppDirsTest, DataFoldersFollowXdgDataHomeElseHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, home() / ".local/share/com.velmora.desktop"},
      {"absolute", "/srv/data", "/srv/data/com.velmora.desktop"},
      {"empty is ignored", "", home() / ".local/share/com.velmora.desktop"},
      {"relative is ignored", "data", home() / ".local/share/com.velmora.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("XDG_DATA_HOME", c.xdg_data_home);
    ASSERT_TRUE(app_data_dir().has_value());
    EXPECT_EQ(*app_data_dir(), c.expected);
    EXPECT_EQ(app_local_data_dir(), app_data_dir());
  }
  // The home folder starts out empty, so a .local found here could only come from the lookups
  // above.
  EXPECT_FALSE(fs::exists(home() / ".local")) << "a lookup must not create folders";
}

TEST_F(AppDirsTest, DataFoldersFailWithoutXdgDataHomeAndHome) {
  set("HOME", std::nullopt);
  EXPECT_EQ(app_data_dir().error(), "neither XDG_DATA_HOME nor HOME is set");
  EXPECT_EQ(app_local_data_dir().error(), "neither XDG_DATA_HOME nor HOME is set");
  set("HOME", "");
  // An empty HOME counts as no HOME. It stays empty for the check below, which shows that an
  // absolute XDG_DATA_HOME is enough.
  EXPECT_FALSE(app_data_dir().has_value());
  set("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(*app_data_dir(), fs::path("/srv/data/com.velmora.desktop"));
}

TEST_F(AppDirsTest, DownloadsFolderComesFromUserDirsFile) {
  struct Case {
    const char* name;
    std::string file;
    fs::path expected;
  };
  // A value counts when it is quoted and is either absolute or begins with $HOME as a whole name.
  // "$HOME/" has to give home() without a trailing slash, because fs::path treats "a/" and "a" as
  // different. In the escaped case the backslashes are dropped, which leaves the folder name my
  // "dl".
  const Case cases[] = {
      {"no file", "", home() / "Downloads"},
      {"home relative", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home() / "Téléchargements"},
      {"absolute", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/mnt/dl\"\n", "/mnt/dl"},
      {"escaped quote and spaces", "  XDG_DOWNLOAD_DIR = \"$HOME/my \\\"dl\\\"\"\n", home() / "my \"dl\""},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home()},
      {"last assignment wins", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
      {"relative value is ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", home() / "Downloads"},
      {"unquoted value is ignored", "XDG_DOWNLOAD_DIR=/mnt/dl\n", home() / "Downloads"},
      {"commented line is ignored", "#XDG_DOWNLOAD_DIR=\"/mnt/dl\"\n", home() / "Downloads"},
      {"other variable is ignored", "XDG_DOWNLOAD_DIRS=\"/mnt/dl\"\n", home() / "Downloads"},
      {"$HOMER is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMER/dl\"\n", home() / "Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_user_dirs(home() / ".config", c.file);
    ASSERT_TRUE(downloads_dir().has_value()) << downloads_dir().error();
    EXPECT_EQ(*downloads_dir(), c.expected);
  }
}

TEST_F(AppDirsTest, DownloadsFolderReadsXdgConfigHome) {
  // Both files exist with different values, so the result shows which of the two was read.
  write_user_dirs(home() / ".config", "XDG_DOWNLOAD_DIR=\"/from-home-config\"\n");
  write_user_dirs(root_ / "config", "XDG_DOWNLOAD_DIR=\"/from-xdg-config\"\n");
  set("XDG_CONFIG_HOME", (root_ / "config").string());
  EXPECT_EQ(*downloads_dir(), fs::path("/from-xdg-config"));

  set("HOME", std::nullopt);
  EXPECT_EQ(*downloads_dir(), fs::path("/from-xdg-config"));
  write_user_dirs(root_ / "config", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
  // A value that needs HOME is an error without it, not a fall back to another folder; the
  // absolute value above did not need HOME.
  EXPECT_EQ(downloads_dir().error(), "HOME is not set");
}

TEST_F(AppDirsTest, ResourceFolderHoldsTheRunningProgram) {
  const std::expected<fs::path, std::string> dir = resource_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // The name has to match the file name of the test program, so renaming that program means
  // changing it here.
  EXPECT_TRUE(fs::exists(*dir / "velmora_platform_tests"));
}

TEST_F(AppDirsTest, TempFolderIsAnExistingFolder) {
  const std::expected<fs::path, std::string> dir = temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // Checks only that the folder exists, since its location depends on the environment the tests
  // run in.
  EXPECT_TRUE(fs::is_directory(*dir));
}

}  // namespace
}  // namespace velmora::app_dirs
