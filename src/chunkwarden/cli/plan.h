// The plan of the run: every input and output name of the command line,
// before any file is read, so that no output can replace an input, earlier
// or later.  Plain arrays and the C library only: the program needs nothing
// of the C++ library, whose loading alone would add a megabyte to its peak
// memory.
#pragma once
#include <cstddef>

#include "cli/options.h"

namespace chunkwarden {

// What a name of the plan is.
enum planned_kind : unsigned char {
  planned_name,        // a file name of the command line
  planned_folder,      // a folder of the command line that -r walks: the
                       // names found in it follow
  planned_walked,      // a file found in that folder (the name malloc'd)
  planned_walk_failed, // a folder below it that could not be read
};

// One file name of the command line as the argument loop will meet it.
struct planned_file {
  const char *name;
  char *out; // the output name (malloc'd), null when there is none
  bool in_place;
  const char *conflict; // the input the output names, or null
  planned_kind kind;
  int error;    // planned_walk_failed: why
  size_t found; // planned_folder: the files found in it
};

struct run_plan {
  planned_file *files;
  size_t count;
  size_t room;
};

// The file names up to the first argument the loop cannot use (where it
// stops with the help text), with their outputs.  --help and --version
// before that are answered here, before any file is read: the text on
// standard output, and exit 0.  Exits with 255 when a file is to be
// repaired in place and written elsewhere as well.
void plan_files(run_plan *plan, run_options *run, int argc, char **argv, const char *program);
// Sets each planned file's conflict: the input its output names (its own
// name when it is its own input), or null.
void find_conflicts(run_plan *plan);
void run_plan_end(run_plan *plan);

} // namespace chunkwarden
