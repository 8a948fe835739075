// process.cpp: clone-based spawn from one long-lived thread, poll-based capture, a /proc scan.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/mutex.h"

extern char** environ;

namespace velmora::process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// With SIGPIPE ignored, writing to a child that has closed its input fails with EPIPE, which
// write_stdin reports as "broken pipe", instead of ending this program. The setting is
// process-wide and made once, at the first spawn.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Takes the descriptor by reference and resets it to -1, so closing twice does nothing and cannot
// hit a number that has since been reused.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Sets the code or the signal, not both: a raw status of 256 gives code 1, a raw status of 9 gives
// signal 9.
ExitStatus from_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// The child's environment as "KEY=VALUE" strings.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      // emplace keeps the first entry when the environment holds a key twice; the value may itself
      // contain '=', since only the first one splits.
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  // Removal comes before setting, so a key named in both lists ends up set.
  for (const std::string& key : options.unset_env) env.erase(key);
  for (const auto& [key, value] : options.set_env) env.insert_or_assign(key, value);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// Owns both ends until spawn moves one into the Child; whatever is still here when spawn returns,
// on success or failure, is closed.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// O_CLOEXEC keeps these ends out of programs started elsewhere in the process; the copies that
// dup2 makes in the child do not carry the flag.
std::expected<void, std::string> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed: " + errno_text(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

// What the child does between clone and exec, prepared beforehand: from clone on, the child
// shares our memory while the spawning thread waits, so it makes system calls only (no
// allocation, no locks) and reports a failure through `error`.
struct ChildPlan {
  struct Action {
    int target = -1;
    int from = -1;              // dup2(from, target) when no path
    const char* path = nullptr;  // open(path, flags, 0644) onto target
    int flags = 0;
  };
  // The pointers here borrow strings and arrays that live in spawn, which stays blocked until the
  // child has called exec or exited.
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // spawn adds at most one action for each of the three standard streams. The add functions do not
  // check the bound, so another kind of action must fit in these four slots.
  Action actions[4];
  int action_count = 0;
  const char* working_dir = nullptr;
  bool own_group = false;
  // Filled in by clone_child and compared with getppid in the child, to notice a parent that died
  // early.
  pid_t parent = 0;
  int error = 0;

  void add_open(int target, const char* path, int flags) { actions[action_count++] = {target, -1, path, flags}; }
  void add_dup(int from, int target) { actions[action_count++] = {target, from, nullptr, 0}; }
};

// The error lands in memory shared with the spawning thread, which reads it once the child is
// gone. A zero errno becomes ECHILD so that a failure is not taken for success. _exit skips exit
// handlers and stream flushing, which would act on the parent's own data.
[[noreturn]] void child_fail(ChildPlan& plan) {
  plan.error = errno != 0 ? errno : ECHILD;
  ::_exit(127);
}

int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  // Our handlers must not run in a child that shares our memory: defaults for every caught
  // signal (ignored ones stay ignored across exec), and SIGPIPE back to its default.
  for (int sig = 1; sig < NSIG; ++sig) {
    // The clone shares memory but not the table of signal handlers, so these resets leave the
    // parent's handlers alone. Numbers that sigaction refuses are skipped.
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig != SIGPIPE && (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL)) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  // Done before exec, so by the time spawn returns the group exists and can be signalled as -pid.
  if (plan.own_group && ::setpgid(0, 0) != 0) child_fail(plan);
  // The child dies with the thread that started it (a long-lived one, see Spawner), so with
  // this program. Had the program died before this line, the child now has another parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan);
  if (::getppid() != plan.parent) ::_exit(127);
  // Order matters: stdout is set up before stderr, because sending stderr to stdout is a dup2 of
  // whatever descriptor 1 is by then.
  for (int i = 0; i < plan.action_count; ++i) {
    const ChildPlan::Action& a = plan.actions[i];
    if (a.path != nullptr) {
      const int fd = ::open(a.path, a.flags, 0644);
      if (fd < 0) child_fail(plan);
      // open may return the target itself when that number was free; closing it then would undo
      // the redirection.
      if (fd != a.target) {
        if (::dup2(fd, a.target) < 0) child_fail(plan);
        ::close(fd);
      }
    } else if (::dup2(a.from, a.target) < 0) {
      child_fail(plan);
    }
  }
  // Nothing of ours leaks into the child, whether or not it was opened with O_CLOEXEC.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    // Used when the kernel refuses close_range: closes descriptors 3 to 65535 one at a time and
    // ignores those that are not open.
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  // Comes after the redirections, so relative output files are resolved against the parent's
  // directory, while a relative program path containing a slash is resolved by execve against the
  // new one.
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fail(plan);
  // clone_child blocked every signal and exec keeps the mask, so without this the new program
  // would start deaf to SIGTERM. It is emptied only now that the handlers are back to their
  // defaults.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  // Reached only when execve failed, as it does not return otherwise.
  child_fail(plan);
}

// PR_SET_PDEATHSIG fires when the *thread* that started the child ends, not the process, so
// every child is started from this one thread, which lives as long as the program. Its state
// is never freed: it must outlive static destruction at exit.
class Spawner {
 public:
  static Spawner& instance() {
    static platform::Mutex guard;
    static Spawner* current = nullptr;
    platform::MutexLock lock(guard);
    // A forked copy of this process has no such thread: it makes its own.
    if (current == nullptr || current->owner_ != ::getpid()) current = new Spawner();
    return *current;
  }

  // Blocks until the spawner thread has run the work, which is what lets the job carry plain
  // pointers to this frame's locals. Jobs run one at a time, in order of arrival. The work must
  // not call run itself, since the only thread that could serve it would be waiting.
  void run(const std::function<void()>& work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
      platform::MutexLock lock(mutex_);
      jobs_.push_back({&work, &done});
    }
    wake_.notify_one();
    finished.wait();
  }

 private:
  struct Job {
    const std::function<void()>* work;
    std::promise<void>* done;
  };

  Spawner() : owner_(::getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  [[noreturn]] void loop() {
    for (;;) {
      Job job{};
      {
        platform::MutexLock lock(mutex_);
        // The condition is tested under the lock, so a job queued before the wait begins is not
        // missed.
        lock.wait(wake_, [this] {
          mutex_.assert_held();
          return !jobs_.empty();
        });
        // Copied out and the lock dropped before the work runs, so other threads can queue jobs
        // while a clone is in progress.
        job = jobs_.front();
        jobs_.pop_front();
      }
      (*job.work)();
      job.done->set_value();
    }
  }

  // The process that created the thread; instance() compares it with getpid to detect a fork.
  pid_t owner_;
  platform::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
};

// Starts the plan's child; the error number of a failure before exec, else 0.
int clone_child(ChildPlan& plan, pid_t& pid) {
  // The child needs a stack of its own because it shares our address space. It grows downwards, so
  // clone is given the upper end.
  constexpr std::size_t kStackBytes = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // With all signals blocked across the clone, no handler of ours can run in the child before
  // child_main has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  plan.parent = ::getpid();
  plan.error = 0;
  // CLONE_VFORK: this thread waits until the child has called exec or exited.
  pid = ::clone(child_main, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  // Saved at once, because the cleanup calls below may overwrite errno.
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackBytes);
  if (pid < 0) return clone_error;
  // The vfork wait is over, so the value is final. The child has already exited, and it is reaped
  // here so that a failed start leaves no zombie; the caller gets pid -1.
  if (plan.error != 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    pid = -1;
    return plan.error;
  }
  return 0;
}

// Reads what is available on `fd` into `out`; false at end of file or on an error.
bool drain_some(int fd, std::string& out) {
  // A read that fills the buffer is repeated, a shorter one is taken as having emptied the pipe,
  // and poll reports anything that arrives later. The descriptor must be non-blocking: after
  // exactly 65536 bytes the next read would otherwise hang instead of returning EAGAIN.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return false;
  }
}

// Reads to end of file without asking for the size, which files under /proc report as 0.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

}  // namespace

// Gives for example "exit code: 3" or "signal: 9 (SIGKILL)"; signals without an abbreviation, such
// as the realtime ones, show the number alone.
std::string ExitStatus::text() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "exit status unknown";
}

// The source is left with pid -1 and no descriptors, so its destructor neither closes nor reaps
// what has moved here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::move(other.status_)) {}

// Runs the destructor on the old child, then builds the new one in place. The self-assignment test
// is essential, as the source would be destroyed first; noexcept on the move constructor ensures
// the object is not left half built.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

// Neither kills nor blocks: the child is reaped only if it has already ended. A caller that needs
// it gone must call kill_and_wait or terminate_group beforehand.
Child::~Child() {
  close_all();
  if (pid_ > 0 && !status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = from_wait_status(raw);
  }
}

void Child::close_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// The caller owns the returned descriptor and must close it; -1 means there was none, or it was
// already taken.
int Child::release_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::release_stderr() { return std::exchange(stderr_fd_, -1); }

// Returns once all the data is written or an error occurs, looping over partial writes. There is
// no time limit, so a child that stops reading holds the caller here.
std::expected<void, std::string> Child::write_stdin(std::string_view data) {
  if (stdin_fd_ < 0) return std::unexpected("standard input is not open");
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Only a non-blocking descriptor gets here; the write is tried again after at most 100 ms,
        // whether or not poll saw room.
        pollfd p{stdin_fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return std::unexpected(errno == EPIPE ? std::string("broken pipe") : errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() { close_fd(stdin_fd_); }

// Three answers: a status when the child has ended, an empty optional while it runs, and an error.
// The status is kept because the kernel hands it out only once.
std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected("no child process");
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = from_wait_status(raw);
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    return std::unexpected("waitpid failed: " + errno_text(errno));
  }
}

// Leaves standard input open, so a child that reads to the end of its input needs close_stdin
// first, or this does not return.
std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected("no child process");
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = from_wait_status(raw);
      return *status_;
    }
    if (errno == EINTR) continue;
    return std::unexpected("waitpid failed: " + errno_text(errno));
  }
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls after 1, 2, 4, 8 and 16 ms, then every 20 ms, so short runs are noticed quickly and long
  // ones cost little. The first poll precedes the deadline test, so a limit of 0 still checks
  // once.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto polled = try_wait();
    if (!polled || *polled) return polled;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::expected<void, std::string> Child::kill(int sig) {
  if (pid_ <= 0) return std::unexpected("no child process");
  // Signalling a child that has ended counts as success, and so does ESRCH below.
  if (status_) return {};
  // Reap first if it has just ended, so a reused pid is never signalled.
  if (auto polled = try_wait(); polled && *polled) return {};
  // A negative pid addresses the whole process group, including what the child started itself.
  pid_t target = own_group_ ? -pid_ : pid_;
  if (::kill(target, sig) != 0 && errno != ESRCH) return std::unexpected("kill failed: " + errno_text(errno));
  return {};
}

std::expected<ExitStatus, std::string> Child::kill_and_wait() {
  if (auto killed = kill(SIGKILL); !killed) return std::unexpected(killed.error());
  return wait();
}

std::expected<ExitStatus, std::string> Child::terminate_group(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::unexpected("no child process");
  if (!own_group_) {
    // Results of kill are dropped here because the waiting decides the outcome: SIGTERM, up to the
    // grace period, then SIGKILL and a blocking wait.
    if (!status_) {
      (void)kill(SIGTERM);
      if (auto ended = wait_for(grace); ended && *ended) return **ended;
      (void)kill(SIGKILL);
    }
    return wait();
  }
  const pid_t group = pid_;
  // The leader is excluded because it may linger as a zombie on purpose; the scan itself leaves
  // out other members that are zombies.
  const auto others_left = [&] {
    for (pid_t member : process_group_members(group)) {
      if (member != pid_) return true;
    }
    return false;
  };
  // Once reaped, the group id is still ours only while a member holds it.
  if (status_ && !others_left()) return *status_;
  // Ended, but left unreaped (WNOWAIT): its pid, which is the group id, stays taken.
  const auto leader_ended = [&] {
    if (status_) return true;
    // Zeroed because waitid with WNOHANG also returns 0 while the child runs, leaving si_pid at 0.
    // ECHILD means there is nothing left to wait for, so it counts as ended.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
  };
  (void)::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Stops early only when the leader has ended and no other member is left; a leader that exits at
  // once still gives its children the full grace period.
  while (std::chrono::steady_clock::now() < deadline && !(leader_ended() && !others_left())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)::kill(-group, SIGKILL);
  // A SIGKILL is delivered, not yet acted on: wait until the members are gone, so a scan for
  // leftovers right after the stop does not find a member still on its way out.
  const auto killed_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Bounded at five seconds, so a member stuck in the kernel cannot hold up the stop for ever.
  while (others_left() && std::chrono::steady_clock::now() < killed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status_) return *status_;
  // The leader is reaped last, since this is what gives up the group id.
  return wait();
}

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  ignore_sigpipe_once();
  const std::string program = options.program.string();
  auto fail = [&](int err) { return std::unexpected(fmt::format("cannot start {}: {}", program, errno_text(err))); };

  // The plan and the pipes must outlive the clone. When this function returns, the pipes close our
  // copies of the child's ends; if we kept them, reading the child's output would not reach end of
  // file.
  ChildPlan plan;
  Pipe in, out, err;
  // Plans one standard stream: the child's end of a pipe is copied onto the target and the other
  // end waits in p for the Child. Inherit adds no action, so the child keeps our descriptor.
  auto wire = [&](Stdio mode, Pipe& p, int target, bool child_reads) -> std::expected<void, std::string> {
    switch (mode) {
      case Stdio::Null: plan.add_open(target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY); return {};
      case Stdio::Inherit: return {};
      case Stdio::Pipe: {
        if (auto made = make_pipe(p); !made) return made;
        plan.add_dup(child_reads ? p.read : p.write, target);
        return {};
      }
    }
    return {};
  };
  if (auto w = wire(options.stdin_mode, in, 0, true); !w) return std::unexpected(w.error());
  if (options.stdout_file) {
    plan.add_open(1, options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_APPEND);
  } else if (auto w = wire(options.stdout_mode, out, 1, false); !w) {
    return std::unexpected(w.error());
  }
  if (options.stderr_to_stdout) {
    // Follows the action for descriptor 1, so both streams share whatever stdout has become, be it
    // a file, a pipe or /dev/null.
    plan.add_dup(1, 2);
  } else if (options.stderr_file) {
    plan.add_open(2, options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_APPEND);
  } else if (auto w = wire(options.stderr_mode, err, 2, false); !w) {
    return std::unexpected(w.error());
  }
  if (options.working_dir) plan.working_dir = options.working_dir->c_str();
  plan.own_group = options.own_process_group;

  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.value_or(program));
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only after argv_text is complete, because a later push_back could move the
  // strings and leave them dangling. env_text below follows the same rule.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string resolved = program;
  // A bare name is looked up in this process's PATH, not in the environment built for the child.
  // The search happens here because the child may not allocate.
  if (program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return fail(ENOENT);
    resolved = found->string();
  }
  plan.program = resolved.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();

  pid_t pid = -1;
  int rc = 0;
  Spawner::instance().run([&] { rc = clone_child(plan, pid); });
  if (rc != 0) return fail(rc);

  Child child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  // Taking the descriptor out of the Pipe leaves -1 behind, so its destructor spares the end that
  // the Child now owns.
  if (options.stdin_mode == Stdio::Pipe) child.stdin_fd_ = std::exchange(in.write, -1);
  if (!options.stdout_file && options.stdout_mode == Stdio::Pipe) child.stdout_fd_ = std::exchange(out.read, -1);
  if (!options.stderr_to_stdout && !options.stderr_file && options.stderr_mode == Stdio::Pipe) {
    child.stderr_fd_ = std::exchange(err.read, -1);
  }
  return child;
}

std::expected<CapturedRun, std::string> run_captured(SpawnOptions options,
                                                     std::optional<std::chrono::milliseconds> limit,
                                                     std::string_view input, const StartChild& start) {
  // The loop below needs all three pipes, so the caller's choices for the standard streams are
  // overridden.
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  options.stdout_file.reset();
  options.stderr_file.reset();
  options.stderr_to_stdout = false;
  auto spawned = start ? start(options) : spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child child = std::move(*spawned);
  const bool bounded = limit.has_value();
  const auto deadline =
      bounded ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();

  // Non-blocking, since drain_some reads until nothing is left and a large write to a full pipe
  // would otherwise block past the deadline.
  int in_fd = child.stdin_fd();
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(child.stdout_fd(), F_SETFL, ::fcntl(child.stdout_fd(), F_GETFL) | O_NONBLOCK);
  ::fcntl(child.stderr_fd(), F_SETFL, ::fcntl(child.stderr_fd(), F_GETFL) | O_NONBLOCK);
  // A child that reads its input sees the end of it at once.
  if (input.empty()) child.close_stdin();

  CapturedRun run;
  bool out_open = true, err_open = true;
  std::size_t written = 0;
  // Serves all three pipes together: sending the whole input first could deadlock with a child
  // blocked on a full output pipe. It ends when both outputs are closed, which is later than the
  // child's exit if a process it started still holds them.
  while (out_open || err_open) {
    int timeout_ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Capped at one second, so the value fits an int; the time left is worked out afresh on each
      // pass. With 2500 ms left, a quiet child is polled for about 1000, 1000 and 500 ms.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    // An index of -1 marks a stream left out of this poll. Standard input is included only while
    // there is something left to send.
    if (out_open) out_index = static_cast<int>(n), fds[n++] = pollfd{child.stdout_fd(), POLLIN, 0};
    if (err_open) err_index = static_cast<int>(n), fds[n++] = pollfd{child.stderr_fd(), POLLIN, 0};
    if (child.stdin_fd() >= 0) in_index = static_cast<int>(n), fds[n++] = pollfd{child.stdin_fd(), POLLOUT, 0};
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      (void)child.kill_and_wait();
      return std::unexpected("poll failed: " + errno_text(errno));
    }
    // Any event leads to a read, not just POLLIN: a closed pipe may show only POLLHUP, and the
    // read then returns 0 and ends the stream.
    if (out_index >= 0 && fds[out_index].revents) out_open = drain_some(child.stdout_fd(), run.out);
    if (err_index >= 0 && fds[err_index].revents) err_open = drain_some(child.stderr_fd(), run.err);
    if (in_index >= 0 && fds[in_index].revents) {
      // The child no longer reads its input. The rest is dropped without an error, since a program
      // may finish without taking everything.
      if (fds[in_index].revents & (POLLERR | POLLHUP)) {
        child.close_stdin();
      } else {
        ssize_t w = ::write(child.stdin_fd(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child.close_stdin();
      }
    }
  }
  child.close_stdin();
  // The output read so far stays in the result, marked as timed out.
  if (out_open || err_open) {
    // The limit passed with output still open.
    (void)child.kill_and_wait();
    run.timed_out = true;
    return run;
  }
  if (!bounded) {
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    run.status = *status;
    return run;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Both outputs are closed but the child may still run, so it gets the rest of the limit;
  // clamping to 0 still leaves one poll for a child that has just ended.
  auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) return std::unexpected(status.error());
  if (!*status) {
    (void)child.kill_and_wait();
    run.timed_out = true;
    return run;
  }
  run.status = **status;
  return run;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> path = platform::process_environment().variable("PATH");
  // The fallback applies only when PATH is unset; a PATH that is set but empty finds nothing.
  std::string_view folders = path ? std::string_view(*path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
  while (true) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // Empty entries are skipped, not read as the current directory: "/a::/b" searches /a and /b.
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st {};
      // The regular-file test is needed because folders can pass the execute check too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool may_still_run(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes. A failure other than ESRCH, such as EPERM for another user's process,
  // means the pid exists, and so does a zombie.
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

namespace {

// The state, parent and group of a process of our real uid, from /proc/<pid>/stat.
std::optional<ProcessEntry> read_own_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = fmt::format("/proc/{}", pid);
  struct stat st {};
  // A process owned by another user is treated as absent, and so is one that has ended.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  auto stat_text = read_small_file(dir + "/stat");
  if (!stat_text) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so parse after the
  // last ')'.
  auto close = stat_text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From "42 (a) b) S 1 42" this leaves " S 1 42", which gives state S, parent 1 and group 42.
  std::istringstream fields(stat_text->substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  if (!(fields >> state >> ppid >> pgrp) || state.empty()) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.pgid = static_cast<pid_t>(pgrp);
  entry.ppid = static_cast<pid_t>(ppid);
  entry.state = state.front();
  return entry;
}

// Every pid under /proc but ours.
std::vector<pid_t> proc_pids() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are numbers throughout; "self" or "meminfo" parse as 0. A listed
    // process may end before the caller looks at it, so the readers must cope with missing files.
    if (pid <= 0 || !end || *end != '\0' || pid == self) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

std::optional<std::filesystem::path> read_link(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace

std::optional<ProcessEntry> read_own_process(pid_t pid) {
  std::optional<ProcessEntry> stat = read_own_stat(pid);
  if (!stat) return std::nullopt;
  const std::string dir = fmt::format("/proc/{}", pid);
  ProcessEntry entry = std::move(*stat);
  if (auto cmdline = read_small_file(dir + "/cmdline")) {
    std::string_view rest(*cmdline);
    // Arguments are separated by NUL bytes and empty ones are kept: "a", NUL, NUL, "b", NUL gives
    // "a", "" and "b". A final piece without a NUL is taken as well. Zombies and kernel threads
    // have an empty command line, hence an empty argv.
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      entry.argv.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return entry;
}

std::vector<ProcessEntry> list_own_processes() {
  std::vector<ProcessEntry> out;
  for (pid_t pid : proc_pids()) {
    // Processes that ended since the listing, or belong to others, are left out.
    if (auto entry = read_own_process(pid)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  if (!read_own_stat(pid)) return std::nullopt;
  auto exe = read_link(fmt::format("/proc/{}/exe", pid));
  if (!exe) return std::nullopt;
  // A program replaced or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe->string();
  // The kernel adds this suffix to the link once the file is gone; cutting it gives the path the
  // program was started from.
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return std::filesystem::path(std::move(text));
}

std::optional<std::filesystem::path> process_working_dir(pid_t pid) {
  if (!read_own_stat(pid)) return std::nullopt;
  return read_link(fmt::format("/proc/{}/cwd", pid));
}

std::vector<pid_t> process_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid <= 0) return out;
  for (pid_t pid : proc_pids()) {
    // Zombies and dead entries do not count, because terminate_group would otherwise keep waiting
    // for members that have ended but that their own parent has not reaped. Our own process is not
    // listed even when it is in the group.
    if (auto entry = read_own_stat(pid); entry && entry->pgid == pgid && entry->state != 'Z' && entry->state != 'X') {
      out.push_back(pid);
    }
  }
  return out;
}

}  // namespace velmora::process
