/* Preloaded by bench/lock_turns.mjs: an fsync of an image's temporary file
 * (a name ending in ".tmp_b") first waits SLOW_FSYNC_MS milliseconds (250
 * unless set), as on a slow disk, a memory card or a network share, so that
 * each writer holds an image's lock about that long. Never linked into the
 * product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void wait_if_temporary(int fd) {
  char link[64];
  char name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, name, sizeof name - 1);
  if (length < 6 || memcmp(name + length - 6, ".tmp_b", 6) != 0) return;
  const char* text = getenv("SLOW_FSYNC_MS");
  const long ms = text ? atol(text) : 250;
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  wait_if_temporary(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  wait_if_temporary(fd);
  return real(fd);
}
