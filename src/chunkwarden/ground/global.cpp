// The run record: set up once before the first argument, ended after the
// last; only its status and the IDAT length nodes carry from file to file.
#include "ground/global.h"

#include <cstring>

#include <unistd.h>

#include "arith/fill.h"
#include "ground/codes.h"
#include "ground/idat_list.h"

void global_init(global *g) {
  clear(g, sizeof *g);
  // The options are copied and sent to a worker byte for byte, the bytes
  // between their fields and after the backup suffix included: every one
  // is written here.
  memset(&g->opt, 0, sizeof g->opt);
  g->opt.errors = 0;
  g->opt.warnings = 0;
  g->opt.optimize_zlib = 0;
  g->opt.quiet = 0;
  g->opt.verbose = 0;
  g->opt.strip_level = STRIP_NONE;
  g->opt.report = 0;
  g->opt.json = 0;
  g->opt.list = 0;
  g->opt.in_place = 0;
  g->opt.keep_partial = 0;
  g->opt.salvage = 0;
  g->opt.no_clobber = 0;
  g->opt.make_dirs = 0;
  g->opt.preserve = 0;
  g->opt.backup[0] = '\0';
  g->opt.idat_max = 0;
  g->opt.fail_status = 0;
  g->opt.fail_found = 0;
  g->opt.strip_type_count = 0;
  g->opt.keep_type_count = 0;
  g->status_code = 0;
  g->failed_on = false;
  g->tally = run_tally{};
  g->last_found = 0;
  IDAT_list_init(&g->idat_cache);
  g->hooks = run_hooks{};
  g->listing = nullptr;
  g->stdin_spool = -1;
  g->concurrent_cpu = false;
  // The standard streams, unless the caller hands in its own.
  g->sink = output_sink{stdout, stderr};
}

int global_end(global *g) {
  IDAT_list_end(&g->idat_cache);
  if (g->stdin_spool >= 0) close(g->stdin_spool);
  const int status = g->status_code;
  clear(g, sizeof *g);
  return status;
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
