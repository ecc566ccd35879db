// Fuzz target: chunkwarden's whole-file path on files held in memory.
//
// The first byte of the input chooses the options, whether a corrected copy
// is written and whether two files are processed in one run (see
// fuzz_input.h); the rest is the file.  With two files the first part is
// checked without an output, and the second, which then finds the IDAT
// length list the first one left, is the file that may be written.
//
// Every run is made twice, with the program's zlib check and with the
// one-byte reference check (the run's reference_engine hook): the exit code, the
// standard output, the standard error and the bytes written must be the
// same.
//
// With a copy written and an exit code below 16, the copy must decode with
// libpng, and chunkwarden run on the copy alone with the same options must
// exit 0 and write the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "cli/run.h"
#include "feed/control.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/file.h"
#include "fuzz_input.h"
#include "memory_png.h"
#include "png_builder.h"

namespace {

constexpr const char *FIRST_NAME = "fuzz-first.png";
constexpr const char *INPUT_NAME = "fuzz-input.png";
constexpr const char *OUTPUT_NAME = "fuzz-output.png";

struct bytes_view {
  const uint8_t *data;
  size_t size;
};

// What the openers hand to file_init, by file name.
bytes_view first_file;
bytes_view input_file;
char *output_data;
size_t output_size;

FILE *open_memory_input(file *f) {
  const bytes_view &v = strcmp(f->file_name, FIRST_NAME) == 0 ? first_file : input_file;
  return open_bytes(v.data, v.size);
}

FILE *open_memory_output(file *) {
  free(output_data);
  output_data = nullptr;
  output_size = 0;
  return open_memstream(&output_data, &output_size);
}

// A copy the program does not keep is no copy at all, as on a disk.
int close_memory_output(file *f, bool keep) {
  const int failed = fclose(f->out);
  if (!keep) {
    free(output_data);
    output_data = nullptr;
    output_size = 0;
  }
  return failed != 0 ? EIO : 0;
}

// One run of the command line: the first file (when given) without an
// output, then the input, written when `write` is set, with the files in
// memory and the chosen zlib check.  The copy is left in
// output_data/output_size.
int run_once(const bytes_view *first, bytes_view input, size_t option_set, bool write,
             bool reference) {
  if (first != nullptr) first_file = *first;
  input_file = input;
  char out_option[64];
  snprintf(out_option, sizeof out_option, "--out=%s", OUTPUT_NAME);

  const char *argv[10];
  int argc = 0;
  argv[argc++] = "chunkwarden";
  for (const char *const *o = fx::fuzz_option_sets[option_set]; *o != nullptr; ++o)
    argv[argc++] = *o;
  if (first != nullptr) argv[argc++] = FIRST_NAME;
  if (write) argv[argc++] = out_option;
  argv[argc++] = INPUT_NAME;
  argv[argc] = nullptr;
  run_hooks hooks{};
  hooks.open = {open_memory_input, open_memory_output, close_memory_output};
  hooks.reference_engine = reference;
  return run_command_line(argc, const_cast<char **>(argv), one_file, &hooks);
}

// Everything one run showed: exit code, standard output and error, and the
// copy (null when no output was opened).
struct outcome {
  int code;
  char *out;
  size_t out_size;
  char *err;
  size_t err_size;
  char *copy;
  size_t copy_size;
};

void outcome_end(outcome *o) {
  free(o->out);
  free(o->err);
  free(o->copy);
}

// run_once with the chosen zlib check, standard output and error caught in
// memory: the FILE variables point at memory streams for the length of the
// run (glibc lets them be assigned) and are put back after it.
outcome run_caught(const bytes_view *first, bytes_view input, size_t option_set, bool write,
                   bool reference) {
  outcome o{};
  free(output_data);
  output_data = nullptr;
  output_size = 0;

  FILE *const saved_out = stdout, *const saved_err = stderr;
  FILE *out = open_memstream(&o.out, &o.out_size);
  FILE *err = open_memstream(&o.err, &o.err_size);
  if (out == nullptr || err == nullptr) abort();
  stdout = out;
  stderr = err;
  o.code = run_once(first, input, option_set, write, reference);
  stdout = saved_out;
  stderr = saved_err;
  fclose(out);
  fclose(err);

  o.copy = output_data; // the memory stream was closed by the program
  o.copy_size = output_size;
  output_data = nullptr;
  output_size = 0;
  return o;
}

void show(const char *what, const char *text, size_t size) {
  fprintf(stderr, "%s (%zu bytes):\n%.*s\n", what, size, int(size > 4000 ? 4000 : size),
          text != nullptr ? text : "");
}

// The run with the program's check, after holding it to the reference run;
// aborts when the two differ in anything they show.
outcome run_both(const bytes_view *first, bytes_view input, size_t option_set, bool write) {
  outcome ref = run_caught(first, input, option_set, write, true);
  outcome got = run_caught(first, input, option_set, write, false);
  const bool same_copy = (ref.copy == nullptr) == (got.copy == nullptr) &&
                         ref.copy_size == got.copy_size &&
                         (ref.copy_size == 0 || memcmp(ref.copy, got.copy, ref.copy_size) == 0);
  const bool same = ref.code == got.code && ref.out_size == got.out_size &&
                    ref.err_size == got.err_size && same_copy &&
                    (ref.out_size == 0 || memcmp(ref.out, got.out, ref.out_size) == 0) &&
                    (ref.err_size == 0 || memcmp(ref.err, got.err, ref.err_size) == 0);
  if (!same) {
    fprintf(stderr, "the zlib checks differ: exit code %d (reference) and %d; copies %s\n",
            ref.code, got.code, same_copy ? "the same" : "differ");
    show("reference standard output", ref.out, ref.out_size);
    show("standard output", got.out, got.out_size);
    show("reference standard error", ref.err, ref.err_size);
    show("standard error", got.err, got.err_size);
    abort();
  }
  outcome_end(&ref);
  return got;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Summary lines are caught in memory during each run; anything written
  // to the descriptor itself is dropped.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fx::fuzz_case c;
  if (!fx::fuzz_case_of(data, size, &c)) return 0;
  const bytes_view first{c.first, c.first_size};
  const bytes_view input{c.input, c.input_size};

  outcome got = run_both(c.two_files ? &first : nullptr, input, c.option_set, c.write);
  const int code = got.code;
  if (code < 0 || code > 127) abort();
  if (!c.write || code >= 16) {
    outcome_end(&got);
    return 0;
  }

  // The copy chunkwarden says it could read.
  const size_t copy_size = got.copy_size;
  uint8_t *copy = static_cast<uint8_t *>(malloc(copy_size + 1));
  if (got.copy != nullptr) memcpy(copy, got.copy, copy_size);
  outcome_end(&got);
  if (!fx::libpng_decodes(fx::bytes(copy, copy + copy_size))) abort();

  outcome again = run_both(nullptr, bytes_view{copy, copy_size}, c.option_set, true);
  if (again.code != 0) abort();
  if (again.copy_size != copy_size || (copy_size != 0 && memcmp(again.copy, copy, copy_size) != 0))
    abort();
  outcome_end(&again);
  free(copy);
  return 0;
}
