// The command line and the per-file loop.
#pragma once
#include "cli/processor.h"
#include "ground/global.h"

// Processes one file with the options now in force; out_name may be null.
void one_file(global *g, const char *file_name, const char *out_name);

// Writes the help text to standard error and exits with 255.
[[noreturn]] void usage(const char *program);
// --help: the help text on standard output, exit 0.
[[noreturn]] void print_help(const char *program);
// --version: "chunkwarden <version>" on standard output, exit 0.
[[noreturn]] void print_version();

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

// "--max=" value: the digits as atol reads them, without its undefined
// behaviour; a value above the PNG chunk limit 2^31-1 gives 2^31-1, and a
// negative one is reduced to 32 bits and clamped the same way.
uint32_t parse_idat_max(const char *text);
