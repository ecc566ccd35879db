// chunkwarden with an input opener that kills its own process for every
// file whose name ends in "crash.png", as a fault in the checker would: the
// test of a run whose worker dies while it holds a file.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/run.h"
#include "ground/file.h"

namespace {

FILE *open_or_die(file *f) {
  const char *tail = "crash.png";
  const size_t length = strlen(f->file_name), tail_length = strlen(tail);
  if (length >= tail_length && strcmp(f->file_name + length - tail_length, tail) == 0)
    raise(SIGKILL);
  return fopen(f->file_name, "rb");
}

} // namespace

int main(int argc, char **argv) {
  run_hooks hooks{};
  hooks.open.input = open_or_die;
  return run_program(argc, argv, &hooks);
}
