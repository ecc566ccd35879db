// How the chunkwarden fuzz target reads its input, shared by the target and
// by the tests that run its corpus through the programs.
//
// The first byte chooses the option set (bits 0-2), the mode (bits 3-5, see
// fuzz_modes), whether a corrected copy is written (bit 7) and whether two
// files are processed in one run (bit 6); the rest is the file.  With two files the next two bytes (big-endian,
// modulo the length of the rest plus one) say where the rest is split: the
// first part is checked without an output, the second is the file that may
// be written.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fx {

// The option sets, without the output option; each list ends with null.
constexpr const char *fuzz_option_sets[][5] = {
    {nullptr},
    {"--optimize", nullptr},
    {"--strip=all", "--list", nullptr},
    {"--max=1", "--salvage", nullptr},
    {"--optimize", "--strip=all", "--max=7", nullptr},
    {"--strip", "crc", "--max", nullptr}, // a value in the next argument
    {"--debug", "--list", "-e", "--correct", nullptr}, // the listing, repair records, corrections
    {"-qqe", "--strip=unused", "--keep", "zTXt"}, // bundled letters; a list by name
};
constexpr size_t fuzz_option_set_count = sizeof fuzz_option_sets / sizeof fuzz_option_sets[0];
static_assert(fuzz_option_set_count == 8, "the option set takes bits 0-2 of the first byte");

// How the results are shown and where the files are.  `shown` holds the
// options that any command line can take; `disk`, when set, needs the files
// in a folder: "--in-place" puts it before the files and writes no --out
// (each file is its own output), "--mkdir" writes the copy into folders
// that do not exist yet.  A disk mode always writes.  The tests that run the
// corpus through the programs take `shown` and leave the disk option out
// (an in-place reference run would change the input of the program's run).
struct fuzz_mode {
  const char *shown[3]; // ends with null
  const char *disk;
};
constexpr fuzz_mode fuzz_modes[] = {
    {{nullptr}, nullptr},
    {{"--report", nullptr}, nullptr},
    {{"--json", nullptr}, nullptr},
    {{"--keep-partial", "--report", nullptr}, nullptr},
    {{nullptr}, "--in-place"},
    {{nullptr}, "--mkdir"},
    {{"--json", nullptr}, "--in-place"},
    {{"--keep-partial", "--json", nullptr}, "--mkdir"},
};
static_assert(sizeof fuzz_modes / sizeof fuzz_modes[0] == 8, "the mode takes bits 3-5");

// One fuzz input taken apart; the byte ranges point into the input.
struct fuzz_case {
  size_t option_set;
  size_t mode; // index into fuzz_modes
  bool write;
  bool two_files;
  const uint8_t *first; // the first file (two_files only)
  size_t first_size;
  const uint8_t *input; // the file that may be written
  size_t input_size;
};

// False when the target runs nothing for this input: it is empty, or it
// asks for two files and has no room for the split point.
inline bool fuzz_case_of(const uint8_t *data, size_t size, fuzz_case *c) {
  if (size == 0) return false;
  c->option_set = data[0] & 7;
  c->mode = (data[0] >> 3) & 7;
  c->write = (data[0] & 0x80) != 0 || fuzz_modes[c->mode].disk != nullptr;
  c->two_files = (data[0] & 0x40) != 0;
  ++data;
  --size;
  c->first = data;
  c->first_size = 0;
  if (c->two_files) {
    if (size < 2) return false;
    const size_t rest = size - 2;
    const size_t split = ((size_t(data[0]) << 8) | data[1]) % (rest + 1);
    c->first = data + 2;
    c->first_size = split;
    data += 2 + split;
    size = rest - split;
  }
  c->input = data;
  c->input_size = size;
  return true;
}

} // namespace fx
