/*
 * Exercises process spawning with real programs, mostly short shell scripts, and checks their
 * output, exit status and process groups. Scripts that start a background program print its pid,
 * which lets a test follow a grandchild it has no handle for. Timing checks compare against sleeps
 * of 30 seconds, so an operation that waited for the sleep to finish would clearly miss its bound.
 * Results often have two layers: the outer one tells whether the call worked, the inner one
 * whether the child has ended.
 */
#include "platform/process.h"
#include "shared/wait_for.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace velmora::process {
namespace {

using namespace std::chrono_literals;

// The stream modes keep their defaults, so a caller that spawns this and wants to read or write a
// stream must set it to Pipe.
SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(ExitStatusText, NamesTheCodeOrTheSignal) {
  struct Case {
    // The first member is the exit code and the second the signal; a code of 0 is a value,
    // distinct from having no code.
    ExitStatus status;
    std::string text;
  } cases[] = {
      {{0, std::nullopt}, "exit code: 0"},
      {{127, std::nullopt}, "exit code: 127"},
      {{std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{std::nullopt, SIGTERM}, "signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.text(), c.text);
}

TEST(RunCaptured, CollectsBothStreamsTheExitCodeAndFeedsInput) {
  // cat ends only at end of input, so the child's stdin has to be closed after the text is fed, or
  // the run would last until the limit.
  auto run = run_captured(shell("cat; echo oops >&2; exit 3"), 10s, "hello\n");
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status);
  EXPECT_EQ(run->status->text(), "exit code: 3");
  EXPECT_EQ(run->out, "hello\n");
  EXPECT_EQ(run->err, "oops\n");
  EXPECT_FALSE(run->timed_out);
}

TEST(RunCaptured, KillsTheWholeGroupWhenTheLimitPasses) {
  // The shell starts a grandchild that would keep the pipes open; the group kill ends both.
  auto started = std::chrono::steady_clock::now();
  // The final wait keeps the shell alive beyond the 300 ms limit, and the pid it printed before
  // the kill must still be in the captured output.
  auto run = run_captured(shell("sleep 30 & echo $!; wait"), 300ms);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->status);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t grandchild = std::atoi(run->out.c_str());
  // atoi gives 0 when no pid was printed, and kill with pid 0 would address the test's own process
  // group.
  ASSERT_GT(grandchild, 0);
  // Killed and reparented to init, which reaps it; allow it a moment.
  EXPECT_TRUE(velmora::test::wait_until([&] { return ::kill(grandchild, 0) != 0; }, 10s, "the grandchild reaped"));
}

// Whether `pid` still runs (a zombie does not).
bool runs(pid_t pid) {
  auto entry = read_own_process(pid);
  // A zombie keeps its pid until it is reaped, so a probe with signal 0 would still succeed; the
  // state tells the difference.
  return entry && entry->state != 'Z' && entry->state != 'X';
}

// Needs a piped stdout and blocks until a full line or end of output; without a number it returns
// 0. Reading byte by byte leaves whatever follows the newline in the pipe.
pid_t first_line_pid(Child& child) {
  std::string out;
  char c = 0;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') out += c;
  return std::atoi(out.c_str());
}

// A wrapper that does not exec leaves its program in its group: stopping only the wrapper left
// the program running. SIGTERM reaches the whole group; what ignores it gets SIGKILL after the
// grace, also when the wrapper has already ended and been reaped.
TEST(Spawn, TerminateGroupEndsWhatTheChildLeftInItsGroup) {
  // An ignored signal stays ignored across fork and exec, so after trap '' TERM the sleep ignores
  // SIGTERM as well and only SIGKILL can end it.
  struct Case {
    const char* name;
    const char* script;
    bool reaped_first;
  } cases[] = {
      {"both ignore SIGTERM", "trap '' TERM; sleep 30 & echo $!; wait", false},
      {"the wrapper ends at once", "trap '' TERM; sleep 30 & echo $!", true},
      {"both end on SIGTERM", "sleep 30 & echo $!; wait", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options = shell(c.script);
    options.stdout_mode = Stdio::Pipe;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    const pid_t grandchild = first_line_pid(*child);
    ASSERT_GT(grandchild, 0);
    if (c.reaped_first) {
      // Reaps the shell while its sleep is still in the group, so terminate_group has to work
      // without a live leader and still return a status.
      auto ended = child->wait_for(5s);
      ASSERT_TRUE(ended && *ended);
    }
    EXPECT_TRUE(runs(grandchild));
    const auto begin = std::chrono::steady_clock::now();
    auto status = child->terminate_group(300ms);
    ASSERT_TRUE(status) << status.error();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_TRUE(velmora::test::wait_until([&] { return !runs(grandchild); }, 10s, "the wrapper's program to end"))
        << "the program the wrapper started outlived it";
    // The child leads its group, so its pid is also the group id, even after it has been reaped.
    EXPECT_TRUE(process_group_members(child->pid()).empty());
  }
}

TEST(Spawn, AMissingProgramIsAnErrorNotAnExitCode) {
  SpawnOptions o;
  o.program = "velmora-no-such-program";
  auto child = spawn(o);
  // The failed exec is reported by spawn itself, where a shell would give exit code 127.
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "cannot start velmora-no-such-program: No such file or directory");
  o.program = "/nonexistent/prog";
  EXPECT_FALSE(spawn(o));
}

TEST(Spawn, ArgumentsReachTheChildVerbatimWithoutAShell) {
  SpawnOptions o;
  o.program = "printf";  // looked up in PATH
  // printf reuses its format for each remaining argument, so the bars show where every argument
  // ends: "a b" stays whole and $HOME is not expanded.
  o.args = {"%s|", "a b", "$HOME", "; rm -rf /", "'q'"};
  auto run = run_captured(o, 10s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "a b|$HOME|; rm -rf /|'q'|");
}

TEST(Spawn, EnvironmentAndWorkingFolder) {
  ::setenv("VELMORA_PROCESS_TEST_DROP", "x", 1);
  // The form ${NAME-unset} prints "unset" only if the variable is absent; one that was merely
  // emptied would print nothing.
  auto o = shell("echo \"$VELMORA_A|${VELMORA_PROCESS_TEST_DROP-unset}|$(pwd)\"");
  o.set_env = {{"VELMORA_A", "1"}};
  o.unset_env = {"VELMORA_PROCESS_TEST_DROP"};
  o.working_dir = "/tmp";
  o.stdout_mode = Stdio::Pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  std::string out;
  char buf[256];
  // Reads to end of output before waiting, so the child cannot block on a full pipe; each pass
  // appends only the n bytes received.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(out, "1|unset|/tmp\n");
  ::unsetenv("VELMORA_PROCESS_TEST_DROP");
}

TEST(Spawn, TheChildLeadsItsOwnGroupAndIsListedWithItsExactArgv) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.argv0 = "/bin/sleep";
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  // Right after the exec the kernel may not show the new command line yet.
  auto entry = read_own_process(child->pid());
  // The wait also stops when the entry is gone, so a child that vanished fails at the next
  // assertion instead of using up the ten seconds.
  EXPECT_TRUE(velmora::test::wait_until(
      [&] { return !(entry = read_own_process(child->pid())) || !entry->argv.empty(); }, 10s, "the new command line"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pgid, child->pid());
  EXPECT_EQ(entry->argv, (std::vector<std::string>{"/bin/sleep", "30"}));
  auto all = list_own_processes();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == child->pid(); }));
  // The calling process is left out of its own listing.
  EXPECT_FALSE(std::any_of(all.begin(), all.end(), [](const ProcessEntry& e) { return e.pid == ::getpid(); }));
  auto polled = child->try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);
  auto status = child->kill_and_wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  // Once reaped, a kill does nothing (the pid may be reused).
  EXPECT_TRUE(child->kill(SIGKILL));
}

TEST(Spawn, WritingToADeadChildIsAnErrorNotSigpipe) {
  auto o = shell("exit 0");
  o.stdin_mode = Stdio::Pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  // Once the child is reaped nobody holds the read end, so the write must fail; an unhandled
  // SIGPIPE would end the test program instead.
  ASSERT_TRUE(child->wait());
  auto written = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "broken pipe");
}

TEST(Spawn, NoDescriptorOfOursLeaksIntoTheChild) {
  // F_DUPFD picks the lowest free descriptor from 60 up, and without the close-on-exec flag it
  // would survive a plain exec.
  int leaked = ::fcntl(2, F_DUPFD, 60);  // without FD_CLOEXEC
  ASSERT_GE(leaked, 60);
  auto run = run_captured(shell("ls /proc/self/fd"), 10s);
  ::close(leaked);
  ASSERT_TRUE(run) << run.error();
  // Newlines on both sides match a whole line, so 60 is not found inside 160; the one put in front
  // covers the first line.
  EXPECT_EQ(("\n" + run->out).find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << run->out;
}

TEST(Spawn, WaitForGivesNothingWhileTheChildRuns) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto waited = child->wait_for(50ms);
  ASSERT_TRUE(waited);
  // Running out of time is not an error and leaves the child running, so it can still be signalled
  // and waited for below.
  EXPECT_FALSE(*waited);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 15 (SIGTERM)");
}

TEST(FindInPath, FindsExecutablesOnly) {
  EXPECT_TRUE(find_in_path("sh"));
  EXPECT_FALSE(find_in_path("velmora-no-such-program"));
  // A name containing a slash is not searched for, although /bin/sh exists.
  EXPECT_FALSE(find_in_path("bin/sh"));
}

}  // namespace
}  // namespace velmora::process
