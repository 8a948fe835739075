// process.h: child processes started from an argument vector, never from a shell line.
//
// Every child gets its own process group (unless asked otherwise), so a kill reaches the tree it
// started. Pipes are opened with O_CLOEXEC and every other descriptor of ours is closed in the
// child. SIGPIPE is ignored in this process from the first spawn on, so a write to a child that
// has died fails with an error instead of ending the program; children get the default again.
// Only our own children are waited for: `Child` reaps exactly the pid it started.
//
// Every child dies with this program (PR_SET_PDEATHSIG SIGKILL, checked against the parent's
// pid so that a parent dying during the start is not missed), also when the program is killed.
// The signal follows the thread that started the child, so all children are started from one
// thread that lives as long as the program. A child's own children are not covered (the signal
// is not inherited by them): a child that starts any must set it on them itself.
//
// Thread rule: a `Child` is not synchronised; one owner (or the owner's lock) at a time. The free
// functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // ended by exit()
  std::optional<int> signal;  // ended by a signal

  [[nodiscard]] bool success() const { return code && *code == 0; }
  // "exit code: N", or "signal: N (SIGNAME)" for a signal death.
  [[nodiscard]] std::string text() const;
};

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe to this process (Child::stdin_fd / stdout_fd / stderr_fd)
  Inherit,  // this process's own descriptor
};

struct SpawnOptions {
  // A path, or a bare name looked up in PATH.
  std::filesystem::path program;
  // argv[1..]; argv[0] is `argv0` when given, else `program` as written.
  std::vector<std::string> args;
  std::optional<std::string> argv0;
  std::optional<std::filesystem::path> working_dir;
  // The environment is this process's, less `unset_env`, plus `set_env` (which wins); with
  // `clear_env` it starts empty.
  bool clear_env = false;
  std::vector<std::string> unset_env;
  std::map<std::string, std::string> set_env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // When set, standard output (and error) are appended to this file instead; overrides the modes.
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // Standard error goes wherever standard output goes.
  bool stderr_to_stdout = false;
  // The child leads a new process group (pgid == pid).
  bool own_process_group = true;
};

// A started child. Moving it moves ownership; the destructor closes the pipes and reaps the
// child if it has already exited, but never kills it: call kill() and wait() to end it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool valid() const { return pid_ > 0; }
  [[nodiscard]] bool leads_group() const { return own_group_; }

  // -1 where the stream is not a pipe (or has been closed / released).
  [[nodiscard]] int stdin_fd() const { return stdin_fd_; }
  [[nodiscard]] int stdout_fd() const { return stdout_fd_; }
  [[nodiscard]] int stderr_fd() const { return stderr_fd_; }
  // Hands a pipe end to the caller, who then closes it.
  [[nodiscard]] int release_stdout();
  [[nodiscard]] int release_stderr();

  // Writes all of `data` to the child's standard input (blocking). A child that has closed its
  // input or died gives an error ("broken pipe"), never a signal.
  [[nodiscard]] std::expected<void, std::string> write_stdin(std::string_view data);
  void close_stdin();

  // Without waiting: the exit status when the child has ended (and been reaped), else nothing.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits until the child ends.
  [[nodiscard]] std::expected<ExitStatus, std::string> wait();
  // Waits at most `limit`; nothing when the child still runs then.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);
  // The status once reaped.
  [[nodiscard]] const std::optional<ExitStatus>& status() const { return status_; }

  // Sends `sig` to the child's process group when it leads one, else to the child. Does nothing
  // once the child has been reaped (its pid may belong to someone else by then).
  [[nodiscard]] std::expected<void, std::string> kill(int sig);
  // SIGKILL to the group, then waits for the child.
  [[nodiscard]] std::expected<ExitStatus, std::string> kill_and_wait();
  // Ends the child and everything left in its process group, also what it started and left
  // behind (a wrapper's server): SIGTERM to the group, up to `grace` for every member to end,
  // SIGKILL to whatever is left, then reaps the child. The child stays unreaped until then, so
  // the group id cannot pass to another process meanwhile. A child reaped before only has its
  // group's remaining members ended. Without a group of its own: the child alone.
  [[nodiscard]] std::expected<ExitStatus, std::string> terminate_group(std::chrono::milliseconds grace);

 private:
  friend std::expected<Child, std::string> spawn(const SpawnOptions& options);
  void close_all();

  pid_t pid_ = -1;
  bool own_group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts a child. Fails with the program and the cause when it cannot be started (a missing
// program included): "cannot start <program>: <strerror>".
[[nodiscard]] std::expected<Child, std::string> spawn(const SpawnOptions& options);

struct CapturedRun {
  // Absent when the time limit passed first (the group was killed and the child reaped).
  std::optional<ExitStatus> status;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a child to its end with standard output and error captured (the modes of `options` for
// those two and for stdin are overridden: stdin is `input` through a pipe, closed after it). With
// a `limit`, a child still running then is killed with its group and `timed_out` is set.
// `start` starts the child (spawn by default; an environment passes its own).
using StartChild = std::function<std::expected<Child, std::string>(const SpawnOptions&)>;
[[nodiscard]] std::expected<CapturedRun, std::string> run_captured(SpawnOptions options,
                                                                   std::optional<std::chrono::milliseconds> limit,
                                                                   std::string_view input = {},
                                                                   const StartChild& start = {});

// The first executable regular file named `name` in the PATH folders.
[[nodiscard]] std::optional<std::filesystem::path> find_in_path(std::string_view name);

// A process of this user, as /proc shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t pgid = 0;
  pid_t ppid = 0;
  char state = '?';               // from /proc/<pid>/stat: 'Z' for a zombie
  std::vector<std::string> argv;  // from /proc/<pid>/cmdline; empty for kernel threads and zombies
};

// Every process whose /proc entry belongs to our real uid, but this process itself. Entries that
// vanish or cannot be read while scanning are skipped.
[[nodiscard]] std::vector<ProcessEntry> list_own_processes();
// One process by pid, when it exists and belongs to our real uid.
[[nodiscard]] std::optional<ProcessEntry> read_own_process(pid_t pid);
// The program a process of this user runs (/proc/<pid>/exe, a " (deleted)" mark taken off) and
// its current folder (/proc/<pid>/cwd); nothing when it is gone or not ours to read.
[[nodiscard]] std::optional<std::filesystem::path> process_executable(pid_t pid);
[[nodiscard]] std::optional<std::filesystem::path> process_working_dir(pid_t pid);

// The live (not zombie) processes of this user in process group `pgid`.
[[nodiscard]] std::vector<pid_t> process_group_members(pid_t pgid);

// Whether a folder or file named after `pid` may still be in use: true for this process, for a
// live process, and when the system will not say (another user's); false once it has ended.
[[nodiscard]] bool may_still_run(pid_t pid);

}  // namespace velmora::process
