// Fuzz target: chunkwarden's whole-file path on files held in memory.
//
// The first byte of the input chooses the options (bits 0-2), whether a
// corrected copy is written (bit 7) and whether two files are processed in
// one run (bit 6); the rest is the file.  With two files, the next two
// bytes (big-endian, modulo the length of the rest) say where the rest is
// split: the first part is checked without an output, and the second, which
// then finds the IDAT length list the first one left, is the file that may
// be written.
//
// With a copy written and an exit code below 16, the copy must decode with
// libpng, and chunkwarden run on the copy alone with the same options must
// exit 0 and write the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "driver/run.h"
#include "fileio/file.h"
#include "memory_png.h"
#include "png_builder.h"

namespace {

constexpr const char *FIRST_NAME = "fuzz-first.png";
constexpr const char *INPUT_NAME = "fuzz-input.png";
constexpr const char *OUTPUT_NAME = "fuzz-output.png";

// The option sets, without the output option.
constexpr const char *OPTION_SETS[][5] = {
    {nullptr},
    {"--optimize", nullptr},
    {"--strip=all", nullptr},
    {"--max=1", nullptr},
    {"--optimize", "--strip=all", "--max=7", nullptr},
    {"--strip=crc", "--max", nullptr},
    {"--debug", nullptr},
    {"-q", "-q", "--strip=unused", nullptr},
};
constexpr size_t OPTION_SET_COUNT = sizeof OPTION_SETS / sizeof OPTION_SETS[0];
static_assert(OPTION_SET_COUNT == 8, "the option set takes bits 0-2 of the first byte");

struct bytes_view {
  const uint8_t *data;
  size_t size;
};

// What the openers hand to file_init, by file name.
bytes_view first_file;
bytes_view input_file;
char *output_data;
size_t output_size;

FILE *open_memory_input(const char *name) {
  const bytes_view &v = strcmp(name, FIRST_NAME) == 0 ? first_file : input_file;
  return open_bytes(v.data, v.size);
}

FILE *open_memory_output(const char *) {
  free(output_data);
  output_data = nullptr;
  output_size = 0;
  return open_memstream(&output_data, &output_size);
}

// One run of the command line: the first file (when given) without an
// output, then the input, written when `write` is set.  The copy is left in
// output_data/output_size.
int run_once(const bytes_view *first, bytes_view input, size_t option_set, bool write) {
  if (first != nullptr) first_file = *first;
  input_file = input;
  char out_option[64];
  snprintf(out_option, sizeof out_option, "--out=%s", OUTPUT_NAME);

  const char *argv[10];
  int argc = 0;
  argv[argc++] = "chunkwarden";
  for (const char *const *o = OPTION_SETS[option_set]; *o != nullptr; ++o) argv[argc++] = *o;
  if (first != nullptr) argv[argc++] = FIRST_NAME;
  if (write) argv[argc++] = out_option;
  argv[argc++] = INPUT_NAME;
  argv[argc] = nullptr;
  return run_command_line(argc, const_cast<char **>(argv), one_file);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file_open.input = open_memory_input;
  file_open.output = open_memory_output;
  // Summary lines are not looked at; they are still formatted and written.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t option_set = data[0] & 7;
  const bool write = (data[0] & 0x80) != 0;
  const bool two_files = (data[0] & 0x40) != 0;
  ++data;
  --size;

  bytes_view first{data, 0};
  if (two_files) {
    if (size < 2) return 0;
    const size_t rest = size - 2;
    const size_t split = ((size_t(data[0]) << 8) | data[1]) % (rest + 1);
    first = bytes_view{data + 2, split};
    data += 2 + split;
    size = rest - split;
  }

  const int code = run_once(two_files ? &first : nullptr, bytes_view{data, size}, option_set, write);
  if (code < 0 || code > 127) abort();
  if (!write || code >= 16) return 0;

  // The copy chunkwarden says it could read.
  const size_t copy_size = output_size;
  uint8_t *copy = static_cast<uint8_t *>(malloc(copy_size + 1));
  if (output_data != nullptr) memcpy(copy, output_data, copy_size);
  if (!fx::libpng_decodes(fx::bytes(copy, copy + copy_size))) abort();

  const int again = run_once(nullptr, bytes_view{copy, copy_size}, option_set, true);
  if (again != 0) abort();
  if (output_size != copy_size || memcmp(output_data, copy, copy_size) != 0) abort();
  free(copy);
  return 0;
}
