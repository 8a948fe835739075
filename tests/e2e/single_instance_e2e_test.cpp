// Starts of the real program on a data folder that a first one holds, on a private session bus
// and an X server of their own: each hands off to the first, which presents its window, and
// ends at once without touching the first's files.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/build_programs.h"
#include "webdriver_session.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the data folder with its bytes, but the web view's own stores (the first
// program's web processes write them when they like) and the process log. The first program
// may be writing meanwhile: an entry that goes between its listing and its reading ends the
// walk early, and the caller's wait for a quiet folder sees a change.
std::map<std::string, std::string> data_files(const fs::path& data) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code gone;
    if (it->is_directory(gone) && name.starts_with("webview")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(gone) && name != "velmora.log")
      files[it->path().lexically_relative(data).string()] = read_file(it->path());
  }
  return files;
}

// The first line a child writes on a pipe within `limit`, without its line feed.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// Whether a name of the program's single-instance kind is owned on the bus at `address`.
bool program_name_on_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply != nullptr) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_next(names, "&s", &name))
      found = found || std::string_view(name).starts_with("com.velmora.desktop");
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return found;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = find_program("Xvfb");
    auto dbus = find_program("dbus-daemon");
    if (!xvfb || !dbus) GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
    program = velmora::test::build_program("velmora");
    ASSERT_TRUE(fs::exists(program)) << program;
    root = fs::temp_directory_path() / ("velmora-single-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");

    auto x = XServer::start(*xvfb, root / "xvfb.log", 60s);
    ASSERT_TRUE(x) << x.error() << "\n" << read_file(root / "xvfb.log");
    xserver = std::move(*x);

    // A session bus of the test's own, kept in the foreground so that it is this test's child.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto b = Child::spawn({dbus->string(), "--session", "--nofork", "--nopidfile", "--print-address=3"}, {},
                          root / "bus.log", fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(b) << b.error();
    bus = std::move(*b);
    const std::string address = read_line(fds[0], 20s);
    ::close(fds[0]);
    ASSERT_FALSE(address.empty()) << read_file(root / "bus.log");
    bus_address = address;

    const std::string home = (root / "home").string();
    env = {"HOME=" + home,
           "XDG_DATA_HOME=" + home + "/data",
           "XDG_CONFIG_HOME=" + home + "/config",
           "XDG_CACHE_HOME=" + home + "/cache",
           "DISPLAY=" + xserver.display_name(),
           "DBUS_SESSION_BUS_ADDRESS=" + address,
           "NO_AT_BRIDGE=1"};
    data = root / "home" / "data" / "com.velmora.desktop";
  }

  void TearDown() override {
    first.kill();
    bus.kill();
    xserver.stop();
    if (!root.empty()) fs::remove_all(root);
  }

  fs::path program, root, data;
  std::string bus_address;
  std::vector<std::string> env;
  XServer xserver;
  Child bus, first;
};

TEST_F(SingleInstance, ASecondStartOnTheSameDataFolderHandsOffToTheFirstAndLeavesItsFilesAlone) {
  auto started = Child::spawn({program.string()}, env, root / "first.out");
  ASSERT_TRUE(started) << started.error();
  first = std::move(*started);
  const fs::path log = data / "logs" / "velmora.log";
  // The log is opened once the folder is held; a start right then, while the first program is
  // still building its windows, is handed off too, not refused.
  bool holding = false;
  for (int i = 0; i < 300 && !holding; ++i) {
    holding = read_file(log).find("=== Velmora log started") != std::string::npos;
    if (!holding) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(holding) << read_file(root / "first.out");
  auto early = Child::spawn({program.string()}, env, root / "early.out");
  ASSERT_TRUE(early) << early.error();
  std::optional<int> early_code = early->wait_for_exit(20s);
  ASSERT_TRUE(early_code) << "the early start did not end\n" << read_file(root / "early.out");
  EXPECT_EQ(*early_code, 0) << read_file(root / "early.out");

  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = program_name_on_bus(bus_address);
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << "the first program never took its name on the bus\n" << read_file(root / "first.out");
  // Its pages write their first files once they have loaded: the welcome job (staged, then moved
  // in), the job index and the job list's marks. Wait until all are written and nothing of the
  // first program's own start is still changing; a loaded machine can stall a start for seconds.
  const auto start_written = [](const std::map<std::string, std::string>& files) {
    const bool staging =
        std::any_of(files.begin(), files.end(), [](const auto& f) { return f.first.starts_with("jobs/.staging-"); });
    return !staging && files.contains("jobs/index.json") && files.contains("jobs/.listing-marks");
  };
  std::map<std::string, std::string> before = data_files(data);
  for (int quiet = 0, i = 0; (quiet < 15 || !start_written(before)) && i < 1200; ++i) {
    std::this_thread::sleep_for(100ms);
    std::map<std::string, std::string> now = data_files(data);
    quiet = now == before ? quiet + 1 : 0;
    before = std::move(now);
  }
  ASSERT_TRUE(start_written(before)) << "the first program's start did not write its files\n"
                                     << read_file(root / "first.out");
  const std::string log_before = read_file(log);
  ASSERT_TRUE(before.contains("velmora.lock"));

  auto second = Child::spawn({program.string()}, env, root / "second.out");
  ASSERT_TRUE(second) << second.error();
  std::optional<int> code = second->wait_for_exit(20s);
  ASSERT_TRUE(code) << "the second start did not end\n" << read_file(root / "second.out");
  EXPECT_EQ(*code, 0) << read_file(root / "second.out");
  EXPECT_EQ(read_file(root / "second.out").find("另一个 Velmora 程序"), std::string::npos) << "refused, not handed off";

  const std::string presented = "[shell] a second start handed off; presenting the onboarding window";
  bool noticed = false;
  for (int i = 0; i < 100 && !noticed; ++i) {
    noticed = read_file(log).find(presented) != std::string::npos;
    if (!noticed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(noticed) << read_file(log);
  EXPECT_FALSE(first.wait_for_exit(0ms)) << "the first program ended";

  // The second did not start its own log (which would move the first's aside) nor write anything.
  const std::string log_after = read_file(log);
  EXPECT_TRUE(log_after.starts_with(log_before)) << log_after;
  EXPECT_FALSE(fs::exists(data / "logs" / "velmora.prev.log"));
  EXPECT_EQ(data_files(data), before);
}

}  // namespace
}  // namespace velmora::e2e
