// lensmith's command line, apart from main() so that a harness can run it
// with the standard streams of its choice.
#pragma once
#include <cstdio>

namespace lensmith {

// Parses the arguments and runs the filter from INPUT (or standard input)
// to OUTPUT (or standard output); returns the exit status.  Never exits:
// --help, --version and a bad command line return their status too.
int lensmith_main(int argc, char **argv);

// The three streams the command line reads and writes.
struct lensmith_streams {
  FILE *in;  // standard input
  FILE *out; // standard output
  FILE *err; // standard error
};

// The same with the streams of the caller's choice (a harness's own) in
// place of the standard ones.
int lensmith_run(int argc, char **argv, const lensmith_streams &io);

} // namespace lensmith
