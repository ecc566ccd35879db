// The IDAT stream's list and its walk: the lengths of the input chunks as
// they are recorded, the cursor that hands the data out again, the length
// of each chunk of our own cut, and the zlib check's verdict applied to
// the image data.  What both the run's reader (idat.cpp) and the check
// beside the decode (concurrent.cpp) use, below them both.
#include "chunks/idat_stream.h"

#include <cassert>
#include <cstddef>

#include "arith/uarb.h"
#include "chunks/stream.h"
#include "ground/chunk.h"
#include "ground/chunk_types.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"

namespace chunkwarden {

void record_length(IDAT *idat, uint32_t length) {
  // Chunks of one length share one slot of the list.
  IDAT_list *const tail =
      IDAT_list_append(idat->idat_list_tail, length, &idat->file->global->fill);
  if (tail == NULL)
    stop(idat->file, READ, STOP_OUT_OF_MEMORY);
  idat->idat_list_tail = tail;
}

void IDAT_start_cursor(IDAT *idat) {
  IDAT_cursor_init(&idat->idat_cursor, idat->idat_list_head, idat->idat_list_tail);
  const bool first = IDAT_cursor_next(&idat->idat_cursor);
  assert(first && "IDAT_cursor_next(first entry)");
  (void)first;
  idat->idat_index = 0;
}

void IDAT_verdict_apply(file *f, const zlib_verdict *verdict) {
  chunk *const c = f->feed.chunk;
  zlib_verdict_apply(f, verdict);
  if (!verdict->usable) {
    if (f->salvage != nullptr) f->salvage->stream_unusable = true;
    stop(f, ZLIB, STOP_IDAT_UNCOMPRESS);
  }

  const int cmp = uarb_cmp(f->ihdr.image_bytes, f->ihdr.image_digits, c->uncompressed_bytes,
                           c->uncompressed_digits);
  if (cmp < 0)
    type_message(f, png_IDAT, "extra uncompressed data");
  else if (cmp > 0)
    stop(f, LIBPNG, STOP_IDAT_TOO_SMALL);
}

namespace {

uint32_t take_run(file *f, uint32_t wanted, bool may_stop) {
  IDAT *const idat = f->feed.idat;
  IDAT_cursor *const cur = &idat->idat_cursor;
  while (idat->idat_index >= cur->length) {
    assert(idat->idat_index == cur->length && "idat->idat_index == cursor->length");
    if (!IDAT_cursor_next(cur)) return 0;
    assert(cur->gap && "cursor->gap");
    idat->idat_index = 0;
    if (may_stop) skip_12(f);
    else if (!skip_12_or_end(f)) return 0;
  }
  const uint32_t left = cur->length - idat->idat_index;
  const uint32_t run = wanted < left ? wanted : left;
  idat->idat_index += run;
  return run;
}

} // namespace

uint32_t IDAT_take_run(file *f, uint32_t wanted) { return take_run(f, wanted, true); }

uint32_t IDAT_take_run_or_end(file *f, uint32_t wanted) { return take_run(f, wanted, false); }

// Recorded IDAT lengths of 0 are never reproduced as empty output chunks.
// An empty output chunk hands out no data byte and so cannot move the
// reading position over an empty input chunk; choosing 0 again from the same
// position would repeat for ever.  Instead the result is 0 exactly when no
// byte of the stream is left, and otherwise counts at least one byte, so the
// read callback ends the stream when it sees 0, and its reading position
// steps over empty entries (and their 12 bytes) on the way to the next data
// byte.  Since every chunk handed out then carries at least one byte of a
// finite stream, the sequence of chunks always ends.
uint32_t rechunk_length(IDAT *idat) {
  const uint32_t max = idat->file->global->opt.idat_max;
  const IDAT_cursor *const cur = &idat->idat_cursor;

  assert(cur->started && cur->index < cur->node->entries && cur->run < cur->node->count &&
         cur->repeat < IDAT_list_runs(cur->node)[cur->run].count &&
         cur->length == IDAT_list_runs(cur->node)[cur->run].length &&
         "cursor->started && cursor->index < node->entries && cursor->run < node->count && "
         "cursor->repeat < runs[run].count && cursor->length == runs[run].length");
  assert(idat->idat_index <= cur->length && "idat->idat_index <= cursor->length");

  // Bytes of the current input chunk not yet handed out.
  uint32_t len = cur->length - idat->idat_index;

  if (max == 0) {
    // Reproduce the input cut.  Only the first call finds data left in the
    // current chunk; after that, every chunk handed out has used its input
    // chunk up exactly.
    if (len > 0) {
      assert(idat->idat_index == 0 && "idat->idat_index == 0");
      return len;
    }
    return IDAT_cursor_data_after(cur);
  }

  // Pieces of max bytes, the last one shorter: the result is the smaller of
  // max and the bytes of the stream not yet handed out.  len stays below
  // max inside the loop, so comparing the next length with max - len
  // cannot wrap.
  if (max <= len)
    return max;
  IDAT_cursor later = *cur;
  while (IDAT_cursor_next(&later)) {
    if (later.length >= max - len)
      return max;
    len += later.length;
  }
  return len;
}

} // namespace chunkwarden
