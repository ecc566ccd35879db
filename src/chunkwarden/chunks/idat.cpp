// The IDAT stream of one file: the run of IDAT chunks is recorded as a list
// of lengths, inflated and checked as one zlib stream once its last chunk
// has been read, and then handed out again as IDAT chunks of our own cut.
#include "chunks/idat.h"

#include <cassert>
#include <cstddef>

#include "chunks/concurrent.h"
#include "chunks/salvage_stream.h"
#include "chunks/stream.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"
#include "zcheck/search.h"

namespace chunkwarden {

bool process_IDAT(file *f) {
  assert(f->feed.idat != NULL && f->feed.chunk != NULL &&
         "file->feed.idat != NULL && file->feed.chunk != NULL");
  IDAT *const idat = f->feed.idat;
  chunk *const c = f->feed.chunk;

  // Every input IDAT chunk gets its entry, an empty one too: the walk over
  // the input steps over 12 bytes (CRC, next length and type) between any
  // two consecutive entries, so the entries must match the chunks one for
  // one.  Empty entries are passed over when the stream is cut again.
  record_length(idat, c->chunk_length);

  // The header window already holds the chunk after this one.
  if (f->window.type == png_IDAT)
    return false;

  if (!salvaging(f)) {
    // The whole run has been read: inflate it once, across every chunk,
    // here or beside the hand-out.  The list is cut where the stream ends.
    setpos(c);
    if (!concurrent_check_start(f)) {
      const zlib_verdict verdict = zlib_check(f, 0, concurrent_kept_scan(f));
      IDAT_verdict_apply(f, &verdict);
    }
  }

  // Back to the first IDAT data; the read callback walks the list from here.
  setpos(c);
  IDAT_start_cursor(idat);

  // Salvage: libpng gets the stream inflated as far as it goes and
  // deflated again, no check first.
  if (salvaging(f) && !salvage_stream_start(f))
    stop(f, UNEXPECTED, STOP_SALVAGE_ZLIB_SETUP);
  c->chunk_length = salvaging(f) ? salvage_stream_next(f) : IDAT_handout_length(f);
  f->feed.state = STATE_IDAT;
  return true;
}

} // namespace chunkwarden
