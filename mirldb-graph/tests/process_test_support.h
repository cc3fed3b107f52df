// Process scaffolding for the crash tests: a writer killed with SIGKILL in a
// forked child, and checks run in a fresh process so that nothing the killed
// writer left in this process's memory can hide what is on disk.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace mirldb::graph::testing {

// Ends this process at once, as a power cut or OOM kill would.
[[noreturn]] inline void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Runs `body` in a forked child and returns its exit status as waitpid gives it.
inline int run_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Runs `check` in a fresh process; its text (empty when all is well) comes back.
inline std::string check_in_fresh_process(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = check();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (checker did not exit cleanly)";
  return out;
}

}  // namespace mirldb::graph::testing
