// Runs one test of the current binary in a fresh child process, with extra
// environment, and returns its exit status and standard error. Used for the
// process-wide once-cells, which a parent process has already fixed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace mirldb::gpu::testing {

// Set in the child; tests meant only for the child skip without it.
inline constexpr const char* kChildMarker = "MIRLDB_GPU_TEST_CHILD";

inline bool in_child() { return std::getenv(kChildMarker) != nullptr; }

// The exit code of a child test that ran to its end without a failure; a
// filter that matches nothing exits with 0 instead.
inline constexpr int kChildPassed = 42;

// Ends a passing child test at once with kChildPassed.
#define MIRLDB_GPU_FINISH_CHILD()                                        \
  do {                                                                   \
    if (!::testing::Test::HasFailure()) std::_Exit(::mirldb::gpu::testing::kChildPassed); \
  } while (false)

struct ChildResult {
  int exit_code = -1;
  std::string stderr_text;
};

inline ChildResult run_test_in_child(const std::string& test_name,
                                     const std::map<std::string, std::string>& env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    // gtest's own report goes to stdout: dropped, the exit code tells.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    setenv(kChildMarker, "1", 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const std::string filter = "--gtest_filter=" + test_name;
    execl("/proc/self/exe", "child", filter.c_str(), "--gtest_brief=1",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    result.stderr_text.append(buffer, got);
  }
  close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace mirldb::gpu::testing
