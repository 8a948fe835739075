// ended_process.h: the id of a process that has ended, for names that carry a writer's pid.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

// A child forked, exited and reaped: its id names no running process (until the system
// hands it out again, which takes a long while).
inline pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace velmora::test
