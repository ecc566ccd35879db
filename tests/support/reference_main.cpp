// chunkwarden with the one-byte inflate step as its only zlib check: the
// reference that the end-to-end tests hold the program's bulk check to.
#include "cli/run.h"
#include "io/stage.h"

using namespace chunkwarden;

int main(int argc, char **argv) {
  run_hooks hooks{};
  hooks.reference_engine = true;
  return run_program(argc, argv, &hooks);
}
