// One program per data folder: a second velmora-invoke or desktop program started on a folder
// that another program holds refuses, exits 1 and leaves the first program's files alone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/startup_lock.h"
#include "shared/build_programs.h"
#include "shared/wait_for.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto& program = velmora::test::build_program;

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DataFolderLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmora-lock-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The environment of a program on this test's folders, with no display and no session bus, so
  // the desktop program can only refuse.
  std::string env() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME=" + quoted(root_ / "home") +
           " XDG_DATA_HOME=" + quoted(root_ / "data") + " XDG_CACHE_HOME=" + quoted(root_ / "cache") +
           " XDG_CONFIG_HOME=" + quoted(root_ / "config") + " XDG_RUNTIME_DIR=" + quoted(root_ / "run") + " ";
  }
  fs::path data_dir() const { return root_ / "data" / "com.velmora.desktop"; }

  // Runs `command` with empty input; its exit code and standard error.
  std::pair<int, std::string> run_refused(const fs::path& exe) {
    const fs::path err = root_ / "second-err.txt";
    std::string command = env() + quoted(exe) + " < /dev/null > /dev/null 2> " + quoted(err);
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err)};
  }

  // velmora-invoke holding the folder once it has answered one listing, its input left open (the
  // caller pcloses it); null when it did not answer.
  FILE* start_holder() {
    const fs::path out = root_ / "first-out.txt";
    FILE* first = ::popen((env() + quoted(program("velmora-invoke")) + " > " + quoted(out)).c_str(), "w");
    if (first == nullptr) return nullptr;
    std::fputs("{\"cmd\":\"list_velmora_jobs\"}\n", first);
    std::fflush(first);
    if (!velmora::test::wait_until([&] { return slurp(out).find("\"ok\"") != std::string::npos; }, 30s,
                                   "the first program's answer")) {
      ::pclose(first);
      return nullptr;
    }
    return first;
  }

  fs::path root_;
};

TEST_F(DataFolderLock, ASecondProgramOnTheFolderRefusesAndLeavesTheFirstOnesFilesAlone) {
  // The first program: velmora-invoke holding the folder while its input stays open.
  FILE* first = start_holder();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(slurp(root_ / "first-out.txt").find("{\"ok\":[]}"), std::string::npos);
  const std::string index_before = slurp(data_dir() / "jobs" / "index.json");

  const std::string refusal = "另一个 Velmora 程序正在使用数据文件夹 " + data_dir().string() + "，请先关闭它。\n";
  for (const char* name : {"velmora-invoke", "velmora"}) {
    SCOPED_TRACE(name);
    auto [code, err] = run_refused(program(name));
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find(refusal), std::string::npos) << err;
  }
  // The desktop program stopped before its process log: nothing rotated or created.
  EXPECT_FALSE(fs::exists(data_dir() / "logs" / "velmora.log"));
  EXPECT_EQ(slurp(data_dir() / "jobs" / "index.json"), index_before);

  // Once the first program ends, the folder is free again.
  ASSERT_EQ(::pclose(first), 0);
  std::string command = env() + quoted(program("velmora-invoke")) + " < /dev/null > /dev/null";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DataFolderLock, DeletingTheLockFileWhileAProgramRunsFreesNothing) {
  FILE* first = start_holder();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(fs::remove(data_dir() / "velmora.lock"));
  const std::string index_before = slurp(data_dir() / "jobs" / "index.json");

  auto [code, err] = run_refused(program("velmora-invoke"));
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("另一个 Velmora 程序正在使用数据文件夹 "), std::string::npos) << err;
  EXPECT_EQ(slurp(data_dir() / "jobs" / "index.json"), index_before);
  ASSERT_EQ(::pclose(first), 0);
}

TEST_F(DataFolderLock, HeldTwiceInOneProcessIsNoConflict) {
  ASSERT_TRUE(app::hold_data_folder_lock(root_ / "own").has_value());
  EXPECT_TRUE(app::hold_data_folder_lock(root_ / "own").has_value());
  EXPECT_TRUE(fs::exists(root_ / "own" / "velmora.lock"));
}

}  // namespace
}  // namespace velmora
