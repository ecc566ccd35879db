// The FILE line, written from file_end after the file's own lines.
#include "ground/report.h"

#include <cstdio>

#include "ground/global.h"
#include "ground/lines.h"

namespace chunkwarden {

void report_file(const global *g, const char *file_name, int status, uint32_t found) {
  const file_line line = {file_name, status, found};
  if (g->opt.json || g->opt.report) write_file_line(g, g->sink.lines, &line);
  observe_file_line(g, &line);
}

} // namespace chunkwarden
