// The run record: set up once before the first argument, ended after the
// last; only its status and the IDAT length nodes carry from file to file.
#include "ground/global.h"

#include <cstring>

#include <unistd.h>

#include "arith/fill.h"
#include "ground/codes.h"
#include "ground/idat_list.h"

namespace chunkwarden {

bool second_thread_allowed(const global *g) {
  return g->concurrent_cpu || g->hooks.force_concurrent;
}

void global_init(global *g) {
  // The record is the first thing the run's generator fills.
  fill_generator fill = fill_start;
  clear(&fill, g, sizeof *g);
  g->fill = fill;
  // The options are copied and sent to a worker byte for byte, the bytes
  // between their fields and after the backup suffix included: every one
  // is written here.
  // Zero is every option's default (STRIP_NONE among them): the one memset
  // writes them all.
  memset(&g->opt, 0, sizeof g->opt);
  static_assert(STRIP_NONE == 0, "the strip level's default is the zero the options start with");
  g->status_code = 0;
  g->failed_on = false;
  g->tally = run_tally{};
  g->last_found = 0;
  IDAT_list_init(&g->idat_cache, &g->fill);
  g->hooks = run_hooks{};
  g->listing = nullptr;
  g->concurrent_cpu = false;
  g->stale_folder[0] = '\0';
  g->stdin_spool = -1;
  g->umask = umask_of_process;
  // The standard streams, unless the caller hands in its own.
  g->sink = output_sink{stdout, stderr};
}

int global_end(global *g) {
  IDAT_list_end(&g->idat_cache, &g->fill);
  if (g->stdin_spool >= 0) close(g->stdin_spool);
  const int status = g->status_code;
  fill_generator fill = g->fill;
  clear(&fill, g, sizeof *g);
  return status;
}

void run_tally_join(run_tally *t, const run_tally *more) {
  // Every field is a count of files, added as they are.
  static_assert(sizeof(run_tally) == 6 * sizeof(int64_t), "run_tally_join adds every field");
  t->files += more->files;
  t->salvaged += more->salvaged;
  t->unreadable += more->unreadable;
  t->not_written += more->not_written;
  t->repaired += more->repaired;
  t->ok += more->ok;
}

void run_tally_add(run_tally *t, int status, uint32_t found) {
  ++t->files;
  if ((found & (FOUND_SALVAGED | FOUND_SALVAGED_UNVERIFIED)) != 0)
    ++t->salvaged;
  else if ((status & (FILE_ERROR | UNEXPECTED_ERROR)) != 0)
    ++t->unreadable;
  else if ((status & WRITE_ERROR) != 0)
    ++t->not_written;
  else if (status != 0 || found != 0)
    ++t->repaired;
  else
    ++t->ok;
}

} // namespace chunkwarden
