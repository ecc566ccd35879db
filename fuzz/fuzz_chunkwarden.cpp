// Fuzz target: chunkwarden's whole-file path on a file held in memory.
//
// The first byte of the input chooses the options and whether a corrected
// copy is written; the rest is the file.  With a copy written and an exit
// code below 16, the copy must decode with libpng, and chunkwarden run on
// the copy with the same options must exit 0 and write the same bytes.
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

// What the openers hand to file_init.
const uint8_t *input_data;
size_t input_size;
char *output_data;
size_t output_size;

FILE *open_memory_input(const char *) { return open_bytes(input_data, input_size); }

FILE *open_memory_output(const char *) {
  free(output_data);
  output_data = nullptr;
  output_size = 0;
  return open_memstream(&output_data, &output_size);
}

// One run of the command line over the bytes; the copy, if one is written,
// is left in output_data/output_size.
int run_once(const uint8_t *data, size_t size, size_t option_set, bool write) {
  input_data = data;
  input_size = size;
  char out_option[64];
  snprintf(out_option, sizeof out_option, "--out=%s", OUTPUT_NAME);

  const char *argv[8];
  int argc = 0;
  argv[argc++] = "chunkwarden";
  for (const char *const *o = OPTION_SETS[option_set]; *o != nullptr; ++o) argv[argc++] = *o;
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
  const size_t option_set = data[0] % OPTION_SET_COUNT;
  const bool write = (data[0] & 0x80) != 0;
  ++data;
  --size;

  const int code = run_once(data, size, option_set, write);
  if (code < 0 || code > 127) abort();
  if (!write || code >= 16) return 0;

  // The copy chunkwarden says it could read.
  size_t first_size = output_size;
  uint8_t *first = static_cast<uint8_t *>(malloc(first_size + 1));
  if (output_data != nullptr) memcpy(first, output_data, first_size);
  if (!fx::libpng_decodes(fx::bytes(first, first + first_size))) abort();

  const int again = run_once(first, first_size, option_set, true);
  if (again != 0) abort();
  if (output_size != first_size || memcmp(output_data, first, first_size) != 0) abort();
  free(first);
  return 0;
}
