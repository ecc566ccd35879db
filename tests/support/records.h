// The records of the checker set up over bytes held in memory, for the
// tests and the benchmark that drive its inner layers directly (the byte
// I/O, the chunk reader, the zlib check) without libpng and the read
// callback.  The run record is set up by global_init; the file record by
// file_init itself, its input opened through the run's opener hook on a
// memory stream; the chunk and IDAT records as the chunk reader leaves them.
//
// A stop is a longjmp to f.jmpbuf: `caught` sets that jump point on a frame
// of its own below the caller's, so that the caller's objects (these
// records among them) are never on a frame the jump crosses.  Anything the
// call changes and the caller reads after a stop must be volatile.
//
// Needs chunkwarden_core (library test_records); free of the test
// framework, so that the benchmark can use it too.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "memory_stream.h"

#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_list.h"
#include "ground/idat_record.h"

namespace fx {

// The checker's records and functions, by the names the tests use.
using namespace ::chunkwarden;

// The run record, from global_init to global_end.
struct run_records {
  global g;
  run_records();
  ~run_records();
  run_records(const run_records &) = delete;
  run_records &operator=(const run_records &) = delete;
};

// The records of one file of the run `*run`.
struct file_records {
  global *run;
  file f{};
  chunk c{};       // the chunk record: made by f.alloc, or by chunk_at
  IDAT idat{};     // the IDAT record: made by f.alloc, or by idat_run
  IDAT_list second{}; // a further list node of 16 slots, after the run's own
  memory::stream input;  // what the input reads (its failures, its buffering)
  memory::stream output; // the output, when output_to_memory is set
  std::string path = "in.png"; // the file name, in every message
  // Set when the file has been ended (file_end); then nothing of it is
  // closed again.
  bool ended = false;

  explicit file_records(global *run_record);
  // Closes what is still open of a file not ended and gives the run its
  // own list back.
  ~file_records();
  file_records(const file_records &) = delete;
  file_records &operator=(const file_records &) = delete;

  // file_init over `data` (or over a memory stream set up by the caller),
  // with an output when `out_name` is given: file_init's result.
  int open(const std::vector<uint8_t> &data, const char *out_name = nullptr);
  int open(const memory::stream &setup, const char *out_name = nullptr);
  // file_init with nothing to read: the input is closed again and f.in is
  // null.
  int without_input(const char *out_name = nullptr);
  // From now on an output is opened on `output` and closed with fclose.
  void output_to_memory();

  // The eight bytes of the signature read, as the read callback reads them.
  bool skip_signature();
  // The next chunk header read into the window and the input at its data,
  // as the read callback leaves the file before it asks for a chunk.
  bool read_header();
  // `c` as the chunk reader leaves it for a chunk of `type` and `length`
  // whose data starts at offset `at` of the input, which is put there;
  // f.chunk is &c.
  bool chunk_at(uint32_t type, uint32_t length, long at);
  // The run's IDAT length list holding `lengths` as IDAT_list_append
  // records them (in its own node, then in `second`, then in nodes of its
  // own making) and `idat` over it, as the
  // chunk reader leaves them before the check; f.idat is &idat.
  void idat_run(const std::vector<uint32_t> &lengths);
  // file_end: the file's status.
  int end();

  // `call()` under a jump point of its own: 0 when it returned, otherwise
  // the kind of the stop that left it.
  template <class Call> int caught(Call &&call) {
    const int kind = setjmp(f.unwind.jmpbuf);
    if (kind == 0) call();
    return kind;
  }

 private:
  bool opened = false;
  static void alloc(file *f, alloc_kind which);
  static FILE *open_input(file *f);
  static FILE *open_output(file *f);
  static int close_output(file *f, bool keep);
};

// One run with one file: what most tests want.
struct records : run_records, file_records {
  records() : file_records(&g) {}
};

} // namespace fx
