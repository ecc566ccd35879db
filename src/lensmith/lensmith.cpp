// lensmith: copies a PNG stream from standard input to standard output and
// repairs the length field of iTXt chunks that is smaller than the data
// stored, by lengthening the chunk one byte at a time until the CRC that
// follows it matches.  No arguments are read and nothing is said unless
// standard output fails.
#include <cstdio>
#include <cstring>

#include "filter.h"

int main() {
  if (int error = lensmith_filter(stdin, stdout)) {
    fprintf(stderr, "lensmith: write error: %s\n", strerror(error));
    return 1;
  }
  return 0;
}
