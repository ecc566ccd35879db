// Running the built programs and handling temporary files in tests.
#pragma once
#include <string>
#include <vector>

#include "png_builder.h"

namespace fx {

struct result {
  int code = -1; // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments; stdin_data goes to standard input (empty
// input when null); stdout_file, when given, replaces the captured output.
result run(const std::vector<std::string> &argv, const bytes *stdin_data = nullptr,
           const std::string &stdout_file = "");
// The same for a tool of the test (python3, sh), never run under
// CW_TEST_WRAPPER: only the programs under test are.  A shell that runs
// one of them passes the wrapper on itself ($CW_TEST_WRAPPER).
result run_tool(const std::vector<std::string> &argv, const bytes *stdin_data = nullptr);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test program exits.
std::string temp_dir();
// The same in memory (/dev/shm) when the machine has one that can be
// written, else temp_dir(): for tests that write and remove files by the
// thousand.
std::string memory_temp_dir();
void write_file(const std::string &path, const bytes &data);
bytes read_file(const std::string &path);
bool file_exists(const std::string &path);

} // namespace fx
