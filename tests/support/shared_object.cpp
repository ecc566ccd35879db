// A shared object that takes in the checker's library by its entry points:
// the command line with the program's per-file driver, and the per-file
// setup over bytes in memory.  It links only while the library's code is
// position-independent, as the library of a program that embeds the
// checker needs it to be.
#include <cstddef>

#include "cli/run.h"
#include "feed/control.h"

namespace fx {

int shared_object_run(int argc, char **argv);
int shared_object_open(chunkwarden::control *c, chunkwarden::global *g, const unsigned char *bytes,
                       size_t size);

int shared_object_run(int argc, char **argv) {
  return chunkwarden::run_command_line(argc, argv, chunkwarden::one_file);
}

int shared_object_open(chunkwarden::control *c, chunkwarden::global *g, const unsigned char *bytes,
                       size_t size) {
  return chunkwarden::control_init_memory(c, g, "in.png", bytes, size, false, nullptr);
}

} // namespace fx
