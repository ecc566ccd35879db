// lensmith: copies a PNG stream from its input (standard input by default)
// to its output (standard output by default) and repairs the length field
// of iTXt chunks that is smaller than the data stored, by lengthening the
// chunk one byte at a time until the CRC that follows it matches.  Nothing
// is said unless asked (-v) or unless a stream fails.
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "command_line.h"

namespace {

// A closed standard descriptor is opened on /dev/null the wrong way round
// (input for writing, output for reading), so that no descriptor the
// process opens takes its place and using it fails as the closed one did.
void hold_standard_descriptors() {
  const int wrong_way[3] = {O_WRONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", wrong_way[fd]);
    if (null > fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  hold_standard_descriptors();
  // Under a file-size limit a write past it would end the process by
  // SIGXFSZ, a named output's temporary file left behind; ignored, the
  // write fails with EFBIG and goes the way of every write error.
  signal(SIGXFSZ, SIG_IGN);
  return lensmith::lensmith_main(argc, argv);
}
