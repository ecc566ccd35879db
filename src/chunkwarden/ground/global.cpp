// The run record: set up once before the first argument, ended after the
// last; only its status and the IDAT length nodes carry from file to file.
#include "ground/global.h"

#include "arith/fill.h"
#include "ground/idat_list.h"

void global_init(global *g) {
  clear(g, sizeof *g);
  g->errors = 0;
  g->warnings = 0;
  g->optimize_zlib = 0;
  g->quiet = 0;
  g->verbose = 0;
  g->strip_level = STRIP_NONE;
  g->report = 0;
  g->json = 0;
  g->in_place = 0;
  g->keep_partial = 0;
  g->no_clobber = 0;
  g->make_dirs = 0;
  g->backup = nullptr;
  g->out_conflict = nullptr;
  g->idat_max = 0;
  g->status_code = 0;
  IDAT_list_init(&g->idat_cache);
  g->hooks = run_hooks{};
  // The standard streams, unless the caller hands in its own.
  g->sink = output_sink{stdout, stderr};
}

int global_end(global *g) {
  IDAT_list_end(&g->idat_cache);
  const int status = g->status_code;
  clear(g, sizeof *g);
  return status;
}
