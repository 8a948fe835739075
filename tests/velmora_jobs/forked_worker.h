// forked_worker.h: the crash tests' writer: a fork of the test program that works until the
// parent kills it with SIGKILL.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::jobs::testing_support {

// Forks; the child runs `work(ready)`, which writes one byte to `ready` once it starts and never
// returns. The child's id once that byte arrived; -1 when the pipe, the fork or the byte fails.
template <class Work>
pid_t start_forked_worker(Work&& work) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    work(ready[1]);
    ::_exit(4);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return started ? child : -1;
}

// Kills the child with SIGKILL and reaps it; its wait status, or 0 (a plain exit, so no kill)
// when it cannot be reaped.
inline int kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : 0;
}

}  // namespace velmora::jobs::testing_support
