// chunkwarden with the one-byte inflate step as its only zlib check: the
// reference that the end-to-end tests hold the program's bulk check to.
#include "cli/run.h"
#include "zcheck/search.h"

int main(int argc, char **argv) {
  zlib_reference_engine = true;
  return run_program(argc, argv);
}
