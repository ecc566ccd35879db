// The command line and the per-file loop.
#pragma once
#include "cli/help.h"    // usage, print_help, print_version
#include "cli/options.h" // parse_idat_max
#include "cli/processor.h"
#include "drive/one_file.h"    // one_file
#include "ground/global.h"

namespace chunkwarden {

// The argument loop of main(): options take effect for the file names after
// them; each file name goes to `process` (one_file in the program).  Returns
// the exit code; calls usage() (which exits) on a bad option or no file,
// after a line that names the option.  "--" ends the options.  `hooks`,
// when given, are put on the run record before the first option (null: the
// program's own behaviour).
int run_command_line(int argc, char **argv, file_processor process,
                     const run_hooks *hooks = nullptr);

// The program: the process set up for safe outputs (standard descriptors
// held, the signal handlers that remove a temporary file), then the command
// line with one_file and the given hooks.
int run_program(int argc, char **argv, const run_hooks *hooks = nullptr);

} // namespace chunkwarden
