// Mutation sweeps: damaged copies of a fixture made by fixed rules, the
// programs run on each copy with a time limit, and the cases spread over a
// few threads.
#pragma once
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "png_builder.h"

namespace fx {

// One damaged copy of a fixture and how it was made.
struct mutant {
  std::string what;
  bytes data;
};

// The damaged copies of `base`, always in the same order:
// - every single-byte change at every position, to x^0x01, x^0x80, 0x00 and
//   0xff (each value that differs from the byte x and from the values before);
// - every truncation, keeping 0 to size-1 bytes;
// - one byte deleted at every position;
// - 0x00 and 0x41 inserted before every `insert_step`-th byte and at the end.
std::vector<mutant> mutants_of(const bytes &base, size_t insert_step = 4);

// Damage a CRC does not reveal: every byte of the type and data of every
// chunk (walked from byte 8 by the length fields) changed as above, with
// the CRC after the chunk made right for the new bytes.
std::vector<mutant> crc_kept_mutants_of(const bytes &base);

// What run_limited returns for a run it killed at the time limit.
constexpr int timed_out_code = -1;

// Runs argv with standard input read from `stdin_path` (/dev/null when
// empty) and standard output and error written to the given files, and
// waits for it, at most `timeout_seconds`: a run still going then is killed
// and reported as timed_out_code.  argv[0] without a slash is looked up in
// PATH.  Honours CW_TEST_WRAPPER like run().  Safe to call from several
// threads at once.  Returns the exit code, or 128 + the signal number.
int run_limited(const std::vector<std::string> &argv, const std::string &stdin_path,
                const std::string &stdout_path, const std::string &stderr_path,
                unsigned timeout_seconds);

// The same without CW_TEST_WRAPPER, whatever it says: for a run whose
// results are only compared with those of another run that is wrapped.
int run_limited_unwrapped(const std::vector<std::string> &argv, const std::string &stdin_path,
                          const std::string &stdout_path, const std::string &stderr_path,
                          unsigned timeout_seconds);

// The names in a folder, "." and ".." left out (none when it cannot be
// read).
std::set<std::string> listing(const std::string &dir);
// `s` in single quotes for sh (it holds none itself).
std::string quoted(const std::string &s);
// A shell command line, never under the test wrapper, with an empty
// standard input and two minutes to run.
struct result;
result shell(const std::string &script);

// True when CW_TEST_WRAPPER is set: every program run under another one
// (valgrind), many times slower.
bool wrapped_run();

// The file to execute for `program`: CW_TEST_SUBSTITUTE, "FROM=TO", runs
// the file TO wherever FROM is asked for (its argv[0] stays FROM, so that
// its messages name the program the test expects).  The suite runs once
// more so with chunkwarden replaced by the build that checks the image
// data beside the decode for every file it may.
std::string program_file(const std::string &program);

// Threads for a sweep: a few, never more than the machine has.
unsigned sweep_workers();

// Calls work(index, worker) once for every index below `count`, spread over
// `workers` threads; `worker` (0 .. workers-1) names the thread, so that
// each can keep files of its own.  An exception thrown by `work` is passed
// on after every thread has ended.
void parallel_for(size_t count, unsigned workers,
                  const std::function<void(size_t index, unsigned worker)> &work);

// Lower-case hex, two digits a byte, no separators.
std::string hex(const bytes &b);

} // namespace fx
