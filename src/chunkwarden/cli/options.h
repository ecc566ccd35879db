// The options of the command line, read left to right: each changes the
// run record for the file names after it; a few (--jobs, --progress,
// --null, --files-from) are about the whole run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ground/global.h"

namespace chunkwarden {

// The largest length a PNG chunk may declare.
constexpr uint32_t png_uint_31_max = 0x7fffffff;

// Room for an output name built from prefix, file name and suffix.
constexpr size_t out_name_max = 1024;

bool is(const char *arg, const char *option);

struct out_name_state {
  const char *program;
  const char *prefix; // null until "--prefix=" is met
  const char *suffix; // null until "--suffix=" is met
  const char *pending; // "--out=" value, for the next file name only
  char buffer[out_name_max + 1];
};

enum out_name_result { name_made, prefix_too_long, suffix_too_long };

// The output name for one file name in s->buffer, or null when nothing is
// written.  A name that would exceed the buffer is refused before anything
// is copied.
out_name_result make_out_name(out_name_state *s, const char *name, const char **out_name);
// The message for a name make_out_name refused; the file is then skipped.
void report_too_long(const out_name_state *s, global *g, const char *name, out_name_result r);

// The options that are about the whole run, not the files after them:
// they are read by the plan, before the first file.
struct run_options {
  long jobs;       // --jobs: files checked at once, 0 for one per CPU
  bool progress;   // --progress
  bool null_lists; // --null: the lists that follow are separated by NUL bytes
  bool has_list;   // a --files-from is met
  bool summary;    // --summary: a count of the files at the end
  // Some copy goes to standard output: the lines then go to standard
  // error, so that the copy is all standard output holds.
  bool copy_to_stdout;
  const char *list_path; // the --files-from just met
};

// The most files one run checks at once.
constexpr long jobs_max = 1024;

// What an argument is to the argument loop.
enum arg_kind {
  arg_option,    // an option, now applied
  arg_file,      // a file name
  arg_list,      // --files-from=: a list of file names
  arg_end,       // "--": every later argument is a file name
  arg_help,      // --help, -h
  arg_version,   // --version, -V
  arg_unknown,   // begins with "-" and is no option
  arg_bad_value, // a known option with a value it cannot take
};

// A --jobs value: a count from 0 to jobs_max, or -1 when it is none.
long jobs_value(const char *text);

// Applies one option to the run record and says what the argument was; an
// argument that is no option changes nothing.  `next` is the argument after
// it (null for none): *consumed is set when the option takes it as its
// value ("-j N").
arg_kind apply_option(global *g, out_name_state *s, run_options *run, const char *arg,
                      const char *next, bool *consumed);
// The message of an argument the loop cannot use, on standard error; the
// help text follows it.
void report_bad_argument(const char *program, const char *arg, const char *next, arg_kind kind);

// "--max=" value: the digits as atol reads them, without its undefined
// behaviour; a value above the PNG chunk limit 2^31-1 gives 2^31-1, and a
// negative one is reduced to 32 bits and clamped the same way.
uint32_t parse_idat_max(const char *text);

} // namespace chunkwarden
