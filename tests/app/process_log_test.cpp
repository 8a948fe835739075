/*
 * Checks that starting the application log keeps the former log, redirects standard error into a
 * new file and falls back to the original stream when that fails. Because the redirection lasts
 * for the life of a process, the fixture forks a child for each start, and the parent then
 * compares the exit code, the captured original stream and the log files. Two tests let many
 * threads log at once, one into the file and one into a pipe, to show that messages stay whole.
 */
#include "commands/process_log.h"

#include "shared/test_environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

// A missing or unopenable file reads as empty text, so comparisons against expected content fail
// without a separate existence check.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The lines of `text` without their line feeds; a last line lacking one is marked.
std::vector<std::string> split_lines(const std::string& text) {
  // For example, "a\nb" gives "a" and "<unterminated> b", "a\n" gives only "a", and empty text
  // gives no lines.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back("<unterminated> " + text.substr(start));
  return lines;
}

// Builds the expected five-line header. It ends in a line feed, so a message can be appended
// directly to form the expected file.
std::string banner(const fs::path& log, std::uint64_t seconds) {
  return "=== Velmora log started ===\n  log: " + log.string() + "\n  time: " + std::to_string(seconds) +
         "\n  os: linux\n  arch: x86_64\n";
}

// init_app_log moves fd 2 for good, so each start runs in a forked child on a temporary
// home. The child's original standard error is a file, read back as `original_stderr`.
class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("velmora-process-log-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path data_home() const { return root_ / "data"; }
  fs::path logs_dir() const { return data_home() / "com.velmora.desktop" / "logs"; }

  struct Start {
    // Stays -1 when the fork or the wait fails or when a signal ends the child, so such runs
    // cannot pass for an exit code of 0.
    int exit_code = -1;
    std::string original_stderr;
  };

  // Runs `body` in a child whose environment points at the temporary home; with
  // `with_data_home` false neither XDG_DATA_HOME nor HOME is set.
  Start start(const std::function<void()>& body, bool with_data_home = true) {
    const fs::path captured = root_ / "original-stderr.txt";
    // Pending stdio output would be copied into the child by the fork and could then be written
    // twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Code 90 sets a failed capture apart from a body that ran to its end, which exits with 0.
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(90);
      ::close(fd);
      ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
      // HOME has to go as well as XDG_DATA_HOME, because the data folder is otherwise derived from
      // it.
      if (with_data_home) {
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
      } else {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
      }
      // Runs in the child's copy of memory: a failed expectation inside the body would not count
      // in the parent. The child then leaves through _exit, which skips exit handlers and buffer
      // flushing, so the body should write to unbuffered streams such as stderr.
      body();
      ::_exit(0);
    }
    Start result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) { result.exit_code = WEXITSTATUS(status); }
    // Read only after the wait, when the child can write no more.
    result.original_stderr = read_file(captured);
    return result;
  }

  fs::path root_;
};

TEST_F(ProcessLogTest, LogsFolderIsTheDataFolderJoinedWithLogs) {
  // This test runs in the test process itself, so the variable must be put back. The value is
  // copied into a string because a later setenv may invalidate the pointer from getenv.
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  EXPECT_EQ(commands::app_logs_dir(), logs_dir());
  EXPECT_FALSE(fs::exists(data_home())) << "the lookup must create nothing";
  if (previous) {
    ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(ProcessLogTest, TwoStartsInARowKeepTheFirstRunAsThePreviousLog) {
  const fs::path log = logs_dir() / "velmora.log";
  const fs::path prev = logs_dir() / "velmora.prev.log";

  const Start first = start([] {
    test::TestEnvironment env;
    // The clock is in milliseconds and the banner in whole seconds: 1797239103999 becomes
    // 1797239103, cut and not rounded.
    env.clock_reads(1'797'239'103'999);
    commands::init_app_log(env);
    commands::log_line("[velmora-jobs] first run");
  });
  EXPECT_EQ(first.exit_code, 0);
  // An empty capture shows that the banner and the message went to the log alone and were not
  // duplicated.
  EXPECT_EQ(first.original_stderr, "");
  const std::string first_log = banner(log, 1'797'239'103) + "[velmora-jobs] first run\n";
  EXPECT_EQ(read_file(log), first_log);
  EXPECT_FALSE(fs::exists(prev));

  // The second run keeps the real clock and writes the way a fatal start-up error would,
  // through the C and C++ streams: both must land in the new log after the banner.
  const Start second = start([] {
    commands::init_app_log(platform::process_environment());
    std::fprintf(stderr, "fatal: from stdio\n");
    std::cerr << "fatal: from iostream\n";
  });
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.original_stderr, "");
  // Comparing the whole text shows that the first log was kept complete and that the second start
  // added nothing to it.
  EXPECT_EQ(read_file(prev), first_log);
  const std::vector<std::string> lines = split_lines(read_file(log));
  // Five banner lines plus the two messages. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "=== Velmora log started ===");
  EXPECT_EQ(lines[1], "  log: " + log.string());
  ASSERT_TRUE(lines[2].starts_with("  time: ")) << lines[2];
  // Skips the eight characters of "  time: ". The digits are checked before std::stod, which would
  // throw on text that is not a number.
  const std::string seconds = lines[2].substr(8);
  ASSERT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << "not an integer: " << seconds;
  // The real clock is used here, so the test allows two minutes between the child's start and this
  // check.
  EXPECT_NEAR(std::stod(seconds), static_cast<double>(platform::process_environment().unix_seconds_now()), 120);
  EXPECT_EQ(lines[3], "  os: linux");
  EXPECT_EQ(lines[4], "  arch: x86_64");
  EXPECT_EQ(lines[5], "fatal: from stdio");
  EXPECT_EQ(lines[6], "fatal: from iostream");
}

// With no velmora.log there is nothing to move aside, so the older previous log must not be
// deleted or overwritten.
TEST_F(ProcessLogTest, FirstStartLeavesAnExistingPreviousLogAlone) {
  fs::create_directories(logs_dir());
  write_file(logs_dir() / "velmora.prev.log", "an older run\n");

  const Start run = start([] { commands::init_app_log(platform::process_environment()); });
  EXPECT_EQ(run.original_stderr, "");
  EXPECT_EQ(read_file(logs_dir() / "velmora.prev.log"), "an older run\n");
  EXPECT_TRUE(read_file(logs_dir() / "velmora.log").starts_with("=== Velmora log started ===\n"));
}

TEST_F(ProcessLogTest, BlockedLogsFolderIsReportedOnTheOriginalStandardError) {
  struct Case {
    const char* name;
    fs::path blocker;  // a plain file where a folder must go
  };
  const Case cases[] = {
      {"logs folder is a file", logs_dir()},
      {"application folder is a file", logs_dir().parent_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the blocker of the case before; without this the second case would meet the first
    // one's folders.
    fs::remove_all(data_home());
    // Everything above the blocker exists, so the failure can only come from the blocker itself.
    fs::create_directories(c.blocker.parent_path());
    write_file(c.blocker, "not a folder");

    const Start run = start([] {
      commands::init_app_log(platform::process_environment());
      commands::log_line("after init");
    });
    EXPECT_EQ(run.exit_code, 0);
    const std::vector<std::string> lines = split_lines(run.original_stderr);
    // One report and one later message: after the failure, logging goes on to the stream it had
    // before.
    ASSERT_EQ(lines.size(), 2u) << run.original_stderr;
    const std::string prefix = "[app-log] cannot create logs dir: ";
    // The reason after the prefix must not be empty, but its wording is left to the system.
    EXPECT_TRUE(lines[0].starts_with(prefix) && lines[0].size() > prefix.size()) << lines[0];
    EXPECT_EQ(lines[1], "after init");
    EXPECT_EQ(read_file(c.blocker), "not a folder");
  }
}

TEST_F(ProcessLogTest, UnopenableLogFileIsReportedAndKeepsStandardError) {
  // velmora.log is a folder that cannot be moved onto the non-empty velmora.prev.log folder.
  fs::create_directories(logs_dir() / "velmora.log");
  // The inner folder is what makes the move fail, since a folder can be renamed onto an empty
  // folder but not onto a filled one.
  fs::create_directories(logs_dir() / "velmora.prev.log" / "inner");

  const Start run = start([] {
    commands::init_app_log(platform::process_environment());
    commands::log_line("after init");
  });
  EXPECT_EQ(run.exit_code, 0);
  // Opening a folder for writing fails with the system's "Is a directory" text. Comparing the
  // entire capture also proves that no banner was written to the original stream.
  EXPECT_EQ(run.original_stderr, "[app-log] failed to redirect stderr: open log file: Is a directory\nafter init\n");
}

TEST_F(ProcessLogTest, NoDataFolderMeansNoLogAndNoMessage) {
  const Start run = start(
      [] {
        commands::init_app_log(platform::process_environment());
        commands::log_line("still the original stderr");
      },
      /*with_data_home=*/false);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.original_stderr, "still the original stderr\n");
  // With no place for a log, the start must not invent one, neither under the data path nor in the
  // home folder.
  EXPECT_FALSE(fs::exists(data_home()));
  EXPECT_TRUE(fs::is_empty(root_ / "home"));
}

// Every subsystem's lines go to the one log file, multi-line messages (a device list, the
// banner) included: each message must stand whole after the banner, in its thread's order.
TEST_F(ProcessLogTest, MessagesOfManyThreadsLandWholeInTheLogFile) {
  // Must stay at 10 or below, because the check further down reads the thread number from a single
  // digit.
  constexpr int kThreads = 8;
  constexpr int kMessages = 40;
  // The second line has 100 to 1900 characters, depending on the message number, and a letter of
  // its own per thread, so a mixed or cut message differs from the expected one.
  const auto message = [](int t, int i) {
    return "[t" + std::to_string(t) + "] message " + std::to_string(i) +
           "\n  detail: " + std::string(static_cast<std::size_t>(100 + 300 * (i % 7)), static_cast<char>('a' + t));
  };
  const Start run = start([&] {
    commands::init_app_log(platform::process_environment());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, since the loop changes `t` while earlier threads
      // are still running.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kMessages; ++i) commands::log_line(message(t, i));
      });
    }
    for (std::thread& w : writers) w.join();
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.original_stderr, "");

  const std::vector<std::string> lines = split_lines(read_file(logs_dir() / "velmora.log"));
  // That is 5 + 2 * 8 * 40 = 645 lines: the banner, then two lines for each message.
  ASSERT_EQ(lines.size(), 5u + 2u * kThreads * kMessages);
  EXPECT_EQ(lines[0], "=== Velmora log started ===");
  // Holds the number of the message expected next from each thread. Threads may mix in any order,
  // but a thread's own messages must come in sequence.
  int next[kThreads] = {};
  for (std::size_t n = 5; n < lines.size(); n += 2) {
    const std::string& head = lines[n];
    ASSERT_TRUE(head.starts_with("[t") && head.size() > 2) << "line " << n << ": " << head;
    const int t = head[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << head;
    ASSERT_EQ(head + "\n" + lines[n + 1], message(t, next[t])) << "line " << n;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kMessages) << "thread " << t;
}

// Messages longer than a pipe's atomic write size would tear without the lock.
TEST(ProcessLogLine, MessagesOfManyThreadsNeverInterleave) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Keeps the real standard error so that it can be put back once the writers are done.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_GE(::dup2(pipe_fds[1], STDERR_FILENO), 0);
  ::close(pipe_fds[1]);

  std::string received;
  // Has to read while the writers run: they send 6 * 20 * 20001 = 2400120 bytes, far more than a
  // pipe holds, and would block for good without it.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });

  constexpr int kThreads = 6;
  constexpr int kMessages = 20;
  // Well above the 4096 bytes that Linux writes to a pipe in one piece.
  constexpr std::size_t kLength = 20'000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string message(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) commands::log_line(message);
    });
  }
  // The writers must finish before standard error is restored, or their remaining messages would
  // go to the real stream.
  for (std::thread& w : writers) w.join();
  ::dup2(saved_stderr, STDERR_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved_stderr);
  // Only after this join may `received` be read here, since the reader thread appends to it.
  reader.join();
  ::close(pipe_fds[0]);

  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A message is one letter repeated 20000 times, so a tear shows either as a wrong length or as
    // a second letter in the line.
    ASSERT_EQ(line.size(), kLength);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "torn message " << count;
  }
  EXPECT_EQ(count, kThreads * kMessages);
}

}  // namespace
}  // namespace velmora::app
