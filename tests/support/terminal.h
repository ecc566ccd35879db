// Running a built program with a pseudo-terminal for its standard streams,
// as a person at a terminal runs it.
#pragma once
#include <string>
#include <vector>

#include "run.h"

namespace fx {

// Runs argv[0] on a raw pseudo-terminal (bytes passed as they come, new
// lines too): the result's `out` is everything the terminal received, and
// its code the exit code (128 + signal number).  With `stdout_file`,
// standard output goes to that file instead, and only standard error is
// the terminal.  Never under CW_TEST_WRAPPER: terminal tests time nothing
// and run the program itself.
result run_on_terminal(const std::vector<std::string> &argv, const std::string &stdout_file = "");

} // namespace fx
