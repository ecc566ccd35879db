// lensmith: copies a PNG stream from standard input to standard output and
// repairs the length field of iTXt chunks that is smaller than the data
// stored, by lengthening the chunk one byte at a time until the CRC that
// follows it matches.  No arguments are read and nothing is said unless
// standard input or standard output fails.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "filter.h"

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

int main() {
  hold_standard_descriptors();
  const filter_result r = lensmith_filter(stdin, stdout);
  // A copy cut short by a read error must not pass for a whole one.
  if (r.read_error != 0) fprintf(stderr, "lensmith: read error: %s\n", strerror(r.read_error));
  if (r.write_error != 0) fprintf(stderr, "lensmith: write error: %s\n", strerror(r.write_error));
  return r.read_error != 0 || r.write_error != 0 ? 1 : 0;
}
