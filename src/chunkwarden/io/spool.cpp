// Spooling standard input and the outputs that are not regular files.
#include "io/spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "system_config.h"

namespace chunkwarden {

namespace {

// write() of all `length` bytes, through short writes and signals; a
// descriptor that does not block is waited for.
bool write_all(int fd, const unsigned char *bytes, size_t length) {
  while (length > 0) {
    const ssize_t wrote = write(fd, bytes, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (wrote <= 0) return false;
    bytes += wrote;
    length -= size_t(wrote);
  }
  return true;
}

// Every byte of `from` to `to`; 0 or the error number.
int copy_descriptor(int from, int to) {
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {from, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (!write_all(to, buffer, size_t(got))) return errno != 0 ? errno : EIO;
  }
}

} // namespace

bool is_standard_stream_name(const char *name) { return strcmp(name, "-") == 0; }

int spool_temporary() {
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
#if CHUNKWARDEN_HAVE_O_TMPFILE
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // Without O_TMPFILE (or a file system that lacks it): a name that is
  // removed at once.
  char name[4096];
  const int length = snprintf(name, sizeof name, "%s/.chunkwarden.XXXXXX", dir);
  if (length < 0 || size_t(length) >= sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
#if CHUNKWARDEN_HAVE_MKOSTEMP
  const int named = mkostemp(name, O_CLOEXEC);
#else
  // The descriptor is close-on-exec a moment after it is made: nothing
  // this program starts runs in between (the workers are forks, no execs).
  const int named = mkstemp(name);
  if (named >= 0) (void)fcntl(named, F_SETFD, FD_CLOEXEC);
#endif
  if (named >= 0) unlink(name);
  return named;
}

FILE *spool_standard_input(int *spool_fd) {
  if (*spool_fd < 0) {
    const int fd = spool_temporary();
    if (fd < 0) return nullptr;
    const int error = copy_descriptor(STDIN_FILENO, fd);
    if (error != 0) {
      close(fd);
      errno = error;
      return nullptr;
    }
    *spool_fd = fd;
  }
  // A descriptor of its own, at the start: the offset is shared with the
  // spool's, which no one else reads.
  const int fd = fcntl(*spool_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return nullptr;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  FILE *in = fdopen(fd, "rb");
  if (in == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return in;
}

int spool_copy_out(FILE *from, int to) {
  if (fflush(from) != 0) return errno;
  if (lseek(fileno(from), 0, SEEK_SET) != 0) return errno;
  errno = 0;
  return copy_descriptor(fileno(from), to);
}

} // namespace chunkwarden
