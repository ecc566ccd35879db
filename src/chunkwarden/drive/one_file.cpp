// The per-file driver: one file read, salvaged when asked, and ended.
#include "drive/one_file.h"

#include <cstdio>
#include <cstdlib>

#include "feed/control.h"
#include "feed/correct_input.h"
#include "feed/read_png.h"
#include "feed/salvage.h"
#include "ground/codes.h"

namespace chunkwarden {

namespace {

// One file, read from the file of its name or, when `bytes` is set, from
// those bytes (lent: they stay the caller's).
void drive(global *g, const char *file_name, const unsigned char *bytes, size_t size,
           const char *out_name, const char *conflict) {
  if (g->opt.verbose >= 1)
    fprintf(g->sink.messages, "FILE %s -> %s\n", file_name,
            out_name != nullptr ? out_name : "<none>");
  // With --list the file's other lines wait in a stream of their own while
  // its CHUNK lines are written, and follow them.  Without the memory for
  // it, they are written in turn as they come.
  char *waiting = nullptr;
  size_t waiting_size = 0;
  FILE *const lines = g->sink.lines;
  FILE *const wait = g->opt.list ? open_memstream(&waiting, &waiting_size) : nullptr;
  if (wait != nullptr) {
    g->listing = lines;
    g->sink.lines = wait;
  }
  // Everything read_png can abandon by a stop lives in this block.  A file
  // whose output cannot be made is still checked.
  control c;
  const int opened = bytes != nullptr
                         ? control_init_memory(&c, g, file_name, bytes, size, false, out_name, conflict)
                         : control_init(&c, g, file_name, out_name, conflict);
  if (opened != FILE_ERROR) {
    correct_input(&c.file);
    read_png(&c);
    salvage_png(&c);
  }
  control_end(&c);
  if (wait != nullptr) {
    fclose(wait);
    g->sink.lines = lines;
    g->listing = nullptr;
    fwrite(waiting, 1, waiting_size, lines);
    free(waiting);
  }
}

} // namespace

void one_file(global *g, const char *file_name, const char *out_name, const char *conflict) {
  drive(g, file_name, nullptr, 0, out_name, conflict);
}

void one_file_memory(global *g, const char *file_name, const unsigned char *bytes, size_t size,
                     const char *out_name, const char *conflict) {
  // Bytes of no file at all: an empty buffer needs an address all the same.
  static const unsigned char nothing[1] = {0};
  drive(g, file_name, bytes != nullptr ? bytes : nothing, size, out_name, conflict);
}

} // namespace chunkwarden
