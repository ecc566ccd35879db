// Checking several files at once (--jobs) with the output of a serial run,
// and the progress line (--progress).
//
// The model is worker processes, not threads.  The read path leaves a
// file by a longjmp, and the run keeps state in process-wide places: the
// run record with its IDAT length list, the stop's jump point, the signal
// handler's temporary file, stdout and stderr themselves, and libpng's and
// zlib's own state.  Threads would need every one of them made per thread
// and would share one crash; a process per worker has them all as they are
// in a serial run, and a worker that dies takes only its own file with it.
// Each worker is forked once, when the run first needs it, and checks one
// file after another: the parent hands it a file (its options, name,
// output name and conflict) over a socket and gets back the file's status
// and the events of its stdout and stderr (io/capture.h).  The parent
// writes them out in command-line order, so stdout, stderr, their order
// across one shared file and the exit code are those of a serial run.  At
// most `window` files are handed out or held, written or not: the memory
// of a run does not grow with the number of its files.
#pragma once
#include <ctime>

#include <poll.h>
#include <sys/types.h>

#include "cli/processor.h"
#include "io/capture.h"

namespace chunkwarden {

struct jobs_worker {
  pid_t pid;              // 0: none
  int fd;                 // the parent's end of its socket
  long long holding;      // the file it checks, -1 for none
  // The result being received: its header, then its events.
  unsigned char header[24];
  size_t header_got;
  unsigned char *events;  // malloc'd once the header says how many
  size_t events_length;
  size_t events_got;
};

struct jobs_slot {
  bool used;
  bool done;
  char *name;             // malloc'd: the message of a worker that died
  global options;         // the file's options: its FILE line after a death
  unsigned char *events;  // malloc'd, null for none
  size_t length;
  int status;
};

struct jobs {
  const char *program;
  file_processor process;
  output_sink sink;       // where the run's lines and messages go
  run_hooks hooks;        // the run's hooks, which every worker takes
  jobs_worker *workers;
  size_t worker_count;    // the most there may be
  pollfd *polls;          // room for one per worker
  size_t *poll_worker;    // the worker of each entry of polls
  jobs_slot *slots;
  size_t window;
  long long next_file;    // the number of the next file handed out
  long long next_written; // the number of the next file written out
  int status;             // OR of the statuses written out
  bool failed_on;         // a worker's file had a finding --fail-on names
  run_tally tally;        // the workers' files, by what came of them
  capture local;          // the parent's own lines for a file
  // Workers that failed between files (an exit status other than 0, or a
  // signal): told at the end of the run, since no file's lines are theirs.
  int *idle_failures;     // malloc'd wait statuses
  size_t idle_failure_count;
  // The progress line: shown when `progress`.
  bool progress;
  bool line_shown;
  long long total;        // files in the run, -1 when not known
  timespec start;
  timespec drawn;
};

// Sets up a run of `count` jobs (1 or more) that checks each file with
// `process` and writes the files' lines, in order, to the sink of `run`,
// whose hooks the workers take; nothing is forked yet.  `total` is the
// number of files when known, else -1; `progress` asks for the line (on a
// terminal only).
void jobs_init(jobs *j, const char *program, file_processor process, const global *run,
               size_t count, bool progress, long long total);
// Hands the file to a worker, once one is free and the window has room,
// writing out meanwhile what is due.
void jobs_submit(jobs *j, global *g, const char *file_name, const char *out_name,
                 const char *conflict);
// A file whose lines the parent makes itself (a name refused before any
// file is read): `make` writes them, now, to g's sink, and they are written
// out in their place.  Their status goes to the run record by `make` itself.
void jobs_local(jobs *j, global *g, void (*make)(void *context), void *context);
// Waits for every file, writes out the rest, ends the workers; the OR of
// the statuses of the files.  Safe to call on a run with no file.
// *failed_on says whether a worker's file had a finding --fail-on names;
// the workers' files are added to *tally.
int jobs_end(jobs *j, bool *failed_on, run_tally *tally);

// The number of jobs of --jobs=0: the online CPUs.
size_t jobs_online_cpus();

} // namespace chunkwarden
