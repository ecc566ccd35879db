// Runs a fuzz target's entry point over every file of a folder, several
// passes over the same files in one process, and fails when the resident
// memory after the last pass is more than a bound above that after the
// first: whatever the target or the program keeps from one input to the
// next shows as growth.  The first pass brings the allocator and the
// libraries to their steady state; the later ones repeat it exactly.
//
//   fuzz_replay FOLDER [PASSES]
//
// Built with the regular compiler and allocator, not with the fuzzer or
// the sanitizers: their quarantine and caches fill up over a campaign and
// would hide the growth this looks for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Growth allowed over the later passes: room for the allocator's own
// bookkeeping, far below what a kept buffer per input would add.
constexpr long allowed_kib = 1024;

long resident_kib() {
  FILE *statm = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (statm == nullptr || fscanf(statm, "%ld %ld", &size, &resident) != 2) abort();
  fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<std::vector<uint8_t>> read_folder(const char *folder) {
  std::vector<std::vector<uint8_t>> inputs;
  DIR *dir = opendir(folder);
  if (dir == nullptr) {
    perror(folder);
    exit(2);
  }
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(folder) + "/" + e->d_name;
    inputs.push_back(fx::read_file(path));
  }
  closedir(dir);
  return inputs;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FOLDER [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc == 3 ? atoi(argv[2]) : 4;
  const std::vector<std::vector<uint8_t>> inputs = read_folder(argv[1]);
  LLVMFuzzerInitialize(&argc, &argv);

  long first = 0, last = 0;
  for (int pass = 1; pass <= passes; ++pass) {
    for (const std::vector<uint8_t> &input : inputs) LLVMFuzzerTestOneInput(input.data(), input.size());
    last = resident_kib();
    if (pass == 1) first = last;
    fprintf(stderr, "pass %d: %zu inputs, resident %ld KiB\n", pass, inputs.size(), last);
  }
  if (last - first > allowed_kib) {
    fprintf(stderr, "resident memory grew by %ld KiB after the first pass (allowed %ld)\n",
            last - first, allowed_kib);
    return 1;
  }
  return 0;
}
