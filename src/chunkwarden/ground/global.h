// The run record: options, accumulated status, the first IDAT length node.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <sys/types.h>

#include "arith/fill.h"
#include "ground/idat_list.h"

namespace chunkwarden {

struct file;

// Strip levels (--strip=...).
constexpr unsigned STRIP_NONE = 0;
constexpr unsigned STRIP_BAD_CRC = 1;
constexpr unsigned STRIP_UNSAFE = 2;
constexpr unsigned STRIP_UNUSED = 3;
constexpr unsigned STRIP_TRANSFORM = 4;
constexpr unsigned STRIP_COLOR = 5;
constexpr unsigned STRIP_ALL = 6;

// How file_init opens the input ("rb") and the output, and how file_end
// closes the output.  A null member is the program's own: fopen, and a
// staged copy that is renamed into place when kept (io/stage.h).  A harness
// that holds its files in memory puts its own functions here; a null result
// must leave errno set, as fopen does.
struct file_openers {
  // Opens the stream for f->file_name.
  FILE *(*input)(file *f);
  // Opens the stream for f->out_name; null with errno set on failure (or
  // with f->stage.refusal set, which then says why).
  FILE *(*output)(file *f);
  // Closes f->out, which has been flushed; `keep` says whether the copy
  // goes to its name.  0, or the error number of the failure.
  int (*close_output)(file *f, bool keep);
};

// Where a run writes: its summary, ERR and FILE lines, and its messages.
// Every layer writes there and nowhere else; the program's are standard
// output and standard error, a worker's are the streams of its capture, and
// a harness hands in its own.
struct output_sink {
  FILE *lines = stdout;
  FILE *messages = stderr;
};

// The kinds of the records a file gives, those --json prints.
enum record_kind : int {
  RECORD_FILE = 0,    // the FILE line
  RECORD_STREAM = 1,  // a summary line: one zlib stream
  RECORD_ERR = 2,     // an ERR line: the read abandoned
  RECORD_REPAIR = 3,  // a repair (with --errors)
  RECORD_CHUNK = 4,   // a CHUNK line (with --list)
  RECORD_SALVAGE = 5, // the salvage of an unreadable image
};

// An observer of the records, the way the library receives them: every
// record is written as JSON on `stream` as well, whatever the run's own
// format, and `record` is called once it is whole there (the stream
// flushed), with the fields of its line (a summary_line, err_line,
// file_line or repair of ground/lines.h and ground/repair.h, the repair's
// offset the input's own) or null for a chunk or a salvage record.  Called
// from any frame, a stop's included: it must not jump.
struct record_observer {
  FILE *stream; // null: no observer
  void (*record)(void *context, record_kind kind, const void *line);
  void *context;
};

// What a harness may change in one run; all null or false in the program.
struct run_hooks {
  file_openers open;
  // Observer of the window search: when set, called after every run of
  // zlib_check with the window that run declared and its ZLIB_* result.
  void (*trial_trace)(void *context, int window_bits, int result);
  // True: every stream is checked by the one-byte inflate step alone, the
  // reference that the bulk check must agree with in every result, message,
  // count and output byte.
  bool reference_engine;
  // True: the image data is checked on a second thread for every file
  // where the result cannot differ from the check in line, whatever the
  // number of CPUs and the size of the data.
  bool force_concurrent;
  // Not 0: the check of the appended deflate data of a spliced salvage
  // copy fails at its segment of this number (from 1), as though it had
  // inflated to other bytes, and the copy is made the other way.
  uint32_t splice_fault_segment;
  // In place of pread for that thread's reads of f's input (a harness's
  // faulty input): pread's contract.
  ssize_t (*input_read_at)(void *context, const file *f, void *buffer, size_t length,
                           int64_t offset);
  // Handed to the hooks, for their own use.
  void *context;
  // Where the run writes: a harness's own streams in place of standard
  // output and standard error.
  output_sink sink;
  // The library's observer of every record (none in the program).
  record_observer records;
};

// --salvage and --salvage=all.
constexpr unsigned salvage_trusted = 1;
constexpr unsigned salvage_all = 2;

// The longest --backup= suffix: a part of a file name.
constexpr size_t backup_suffix_max = 255;

// The most chunk types --strip= and --keep= may name, each.
constexpr size_t named_types_max = 64;

// What the command line sets for the files after it: one plain value that
// owns what it holds, so that it is copied, and handed to a worker, as it
// is.  An option is a field here and a case of the option parser.
struct options {
  unsigned int errors : 1;        // print error messages
  unsigned int warnings : 1;      // print libpng warnings
  unsigned int optimize_zlib : 1; // search for the smallest window
  unsigned int quiet : 2;         // 0..2
  unsigned int verbose : 3;       // 0..7
  unsigned int strip_level : 3;   // --strip=, STRIP_*
  unsigned int report : 1;        // a FILE line after each file
  unsigned int json : 1;          // JSON records instead of the text lines
  unsigned int list : 1;          // a CHUNK line for every chunk read
  // How outputs are written.
  unsigned int in_place : 1;      // each file is replaced by its corrected copy
  unsigned int keep_partial : 1;  // the copy of an unreadable file is kept
  // An unreadable image is decoded as far as it goes, and written: its
  // trusted rows (SALVAGE_TRUSTED), or every row that decodes (SALVAGE_ALL).
  unsigned int salvage : 2;
  unsigned int correct : 1;       // CRC errors in the bytes repaired exactly, where proven
  unsigned int no_clobber : 1;    // an existing output name is refused
  unsigned int make_dirs : 1;     // the missing folders of an output are made
  unsigned int preserve : 1;      // a copy takes its input's access and modification times
  // Folders named (-r): walked for their files; every regular file, not
  // only the PNG names (--all-files); links to folders followed (--follow).
  unsigned int recursive : 1;
  unsigned int all_files : 1;
  unsigned int follow : 1;
  uint32_t idat_max;              // IDAT chunk size to write, 0: as found
  // --fail-on: the findings that make a file fail, as status bits and
  // FOUND_* bits of the FILE line's words; 0 and 0 for none.
  int32_t fail_status;
  uint32_t fail_found;
  // In place: the original is kept as name+backup; "" for none.
  char backup[backup_suffix_max + 1];
  // Ancillary chunk types dropped by name (--strip=TYPE,...), whatever the
  // level, and kept by name (--keep=TYPE,...), whatever the strip.
  uint32_t strip_types[named_types_max];
  uint32_t keep_types[named_types_max];
  uint8_t strip_type_count;
  uint8_t keep_type_count;
};
static_assert(std::is_trivially_copyable_v<options>);

// The files of a run by what came of them (--summary): each file counts
// once, in the first of these that fits.
struct run_tally {
  int64_t files;
  int64_t salvaged;    // could not be read, and a copy of what could be decoded was made
  int64_t unreadable;  // could not be read (0x10), or ended unexpectedly (0x40)
  int64_t not_written; // read, but its output could not be written (0x20)
  int64_t repaired;    // read, with a status bit or a finding
  int64_t ok;          // nothing found
};

// Counts one file in the tally: its status bits, and the FOUND_* bits of
// its FILE line.
void run_tally_add(run_tally *t, int status, uint32_t found);
// Adds the counts of `more` (a run's workers) to `t`, every field.
void run_tally_join(run_tally *t, const run_tally *more);

// global.umask for a run that states none: the copies are made under the
// process's own umask (io/stage.h, stage_process_umask).
constexpr mode_t umask_of_process = ~mode_t{0};

// The run record: the options in force, and the run's state.
struct global {
  // In place: the folder whose stale temporary files were named last, so
  // that a folder of many files is looked through once.
  char stale_folder[4096];
  struct options opt;
  int32_t status_code;            // OR of every file's status bits
  bool failed_on;                 // a file had a finding --fail-on names
  run_tally tally;                // the files so far, by what came of them
  uint32_t last_found;            // the FOUND_* bits of the file ended last
  IDAT_list idat_cache;           // first node of the IDAT length list
  run_hooks hooks;                // zero: the program's own behaviour
  output_sink sink;               // standard output and error unless set
  // While a file is listed: where its CHUNK lines go (the sink's lines),
  // while its other lines wait in a stream of their own, so that they
  // follow the listing.  Null otherwise.
  FILE *listing;
  // Standard input once it is spooled for the file name "-": the
  // descriptor of its temporary file, -1 before.
  int stdin_spool;
  // A second CPU is free for each file's check of its image data: more
  // than one is online, and fewer --jobs run than there are.
  bool concurrent_cpu;
  // The mask the modes of the run's copies are made with, as a umask makes
  // them, or umask_of_process.  A host that embeds the checker states its
  // own here: the process's umask is never changed for it.
  mode_t umask;
  // The noise every record of the run is filled with before its fields are
  // set (arith/fill.h): the run's own, never shared with another run.
  fill_generator fill;
};
static_assert(std::is_trivially_destructible_v<global>);

// Whether the run may put work on a thread beside a file's read: a CPU is
// free, or a test asks for the threads whatever the CPUs.
bool second_thread_allowed(const global *g);

void global_init(global *g);
// Frees the extra IDAT nodes, scrubs the record, returns the status code.
int global_end(global *g);

} // namespace chunkwarden
