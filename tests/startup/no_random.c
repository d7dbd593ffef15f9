// Preloaded into the service by the start-up test: the operating system's
// cryptographic random source fails for every caller that asks it through
// getrandom(3).
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
  (void)buf;
  (void)len;
  (void)flags;
  errno = EIO;
  return -1;
}
