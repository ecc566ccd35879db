#include "cli/run.h"
#include "io/stage.h"

int main(int argc, char **argv) {
  // Read while this is the only thread: reading the umask means setting it.
  chunkwarden::stage_umask_capture();
  return chunkwarden::run_program(argc, argv);
}
