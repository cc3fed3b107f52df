"""What a power cut can take from a store: a preloaded recorder notes every
file and directory that reached stable storage and every directory made, so
that a test can take away what a cut would."""

import os

from preload_support import preload_env

_RECORDER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static void note(const char* line, int n) {
  const char* log = getenv("POWER_CUT_LOG");
  if (log == NULL) return;
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out >= 0) {
    (void)!write(out, line, n);
    close(out);
  }
}
static void note_flush(int fd) {
  struct stat st;
  char line[PATH_MAX + 64];
  if (fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    note(line, snprintf(line, sizeof line, "file %llu %llu\n", (unsigned long long)st.st_dev,
                        (unsigned long long)st.st_ino));
  } else if (S_ISDIR(st.st_mode)) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (len <= 0) return;
    path[len] = 0;
    note(line, snprintf(line, sizeof line, "flushed-dir %s\n", path));
  }
}
#define RECORD(name)                                                  \
  int name(int fd) {                                                  \
    static int (*real)(int);                                          \
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, #name);          \
    int result = real(fd);                                            \
    if (result == 0) note_flush(fd);                                  \
    return result;                                                    \
  }
RECORD(fsync)
RECORD(fdatasync)
int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  if (!real) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  int result = real(path, mode);
  if (result == 0) {
    char line[2 * PATH_MAX + 16], cwd[PATH_MAX] = "";
    if (path[0] != '/' && getcwd(cwd, sizeof cwd) == NULL) return result;
    note(line, snprintf(line, sizeof line, "made-dir %s%s%s\n", cwd, path[0] == '/' ? "" : "/",
                        path));
  }
  return result;
}
"""


def recorder_env(tmp_path):
    """The environment of a child whose flushes and new directories are noted."""
    return {**preload_env(tmp_path, "power_cut_recorder", _RECORDER),
            "POWER_CUT_LOG": str(tmp_path / "power_cut.log")}


def recorded(env):
    """The lines the recorder wrote, in order, as (event, value) pairs."""
    try:
        with open(env["POWER_CUT_LOG"]) as handle:
            return [tuple(line.split(" ", 1)) for line in handle.read().splitlines()]
    except FileNotFoundError:
        return []


def flushed_files(env):
    return {tuple(int(part) for part in value.split())
            for event, value in recorded(env) if event == "file"}


def cut_power(root, since_ns, synced):
    """Empties every file under `root` written since `since_ns` whose data was
    never flushed, as a power cut can on a file system that allocates blocks
    late; returns their names."""
    cut = []
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            if status.st_mtime_ns >= since_ns and (status.st_dev, status.st_ino) not in synced:
                os.truncate(path, 0)
                cut.append(os.path.relpath(path, root))
    return cut


def directories_a_cut_can_lose(env, root):
    """The directories under `root` (itself included) made while recording
    whose entry in their parent was never flushed after they were made."""
    root = os.path.realpath(root)
    made, lost = {}, []
    for event, value in recorded(env):
        if event == "made-dir" and os.path.isdir(value):
            made[os.path.realpath(value)] = True
        elif event == "flushed-dir":
            for directory in made:
                if os.path.dirname(directory) == value:
                    made[directory] = False
    for directory, unflushed in made.items():
        if unflushed and (directory == root or directory.startswith(root + os.sep)):
            lost.append(os.path.relpath(directory, os.path.dirname(root)))
    return sorted(lost)
