// The checker run inside this process as a program that embeds it runs it:
// a run record of its own, its lines and messages caught in memory, each
// input handed in as bytes (lent, or given to the record to own), and the
// copy written to a file or to a stream in memory.  Beside it the same
// command line run over files, as the program runs it, for the tests to
// hold the two to the same results.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include "png_builder.h"

#include "ground/global.h"

namespace embedded {

using namespace ::chunkwarden;
using fx::bytes;

// Where a run's copies go when no file is named for them: the stage's own
// file (as the program writes it), or a stream in memory that the caller
// reads once it is closed.
enum class copy_sink { file, memstream, fmemopen };

// An input of the tests, by the name it is checked under.
struct fixture {
  std::string name;
  bytes data;
};

// The example files, made again by their generator, and files made here
// for the paths where bytes in memory and a file may part: a file larger
// than the copy a small file is read into, image data checked on a second
// thread, an input cut short (salvaged, with fill rows), a copy that the
// salvage writes shorter than the first read had, corrections, an empty
// input and one that is no PNG.
std::vector<fixture> fixtures();
// The fixture of that name.
fixture fixture_named(const std::string &name);

// What a run left: its status (the command's exit code, or the file's
// status bits), its lines and messages, and the copy, when one was kept.
struct outcome {
  int status = -1;
  std::string lines;
  std::string messages;
  bool copy_kept = false;
  bytes copy;
  mode_t copy_mode = 0; // the permission bits of a copy kept in a file
};

// The command line `args` (no program name) over files, as the program's
// argument loop and per-file driver run it, its copy written to `sink`
// (copy_sink::file: to the name --out gives, read back from `out`, when
// not empty, and removed).
outcome run_command(const std::vector<std::string> &args, const std::string &out = "",
                    copy_sink sink = copy_sink::file);

// The same command line with each file name a key of `inputs` checked from
// those bytes in memory instead of the file, lent or owned; the copy goes
// to `sink` (copy_sink::file: to the name --out gives, read back from
// `out`).
outcome run_command_in_memory(const std::vector<std::string> &args,
                              const std::map<std::string, bytes> &inputs, bool owned,
                              copy_sink sink, const std::string &out = "");

// One file checked below the command line, on the calling thread: a run
// record set up with `opt` and `umask`, the input `in` handed in as bytes
// under the name `name`, the copy written to `out_name` (null: none) or
// to `sink`.  The second thread of the image data's check, and the
// workers of a salvaged copy's blocks, are taken where they may be.
// `threads` false: no second thread anywhere (as with no CPU to spare);
// `splice_fault_segment`: run_hooks' own.
struct run_as {
  bool threads = true;
  uint32_t splice_fault_segment = 0;
};
outcome check_in_memory(const options &opt, const std::string &name, const bytes &in,
                        const char *out_name, copy_sink sink, mode_t umask = umask_of_process,
                        run_as as = {});

} // namespace embedded
