// The window search over one zlib stream and the runs over a chunk or over
// the IDAT chunks.
#include "zcheck/search.h"

#include <cassert>
#include <cstdio>

#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "zcheck/advance.h"
#include "zcheck/bulk.h"
#include "zcheck/lookup.h"
#include "zcheck/zlib_header.h"
#include "zcheck/zlib_record.h"

namespace chunkwarden {

// The run's observer of the window search, if any (global::hooks).
static void zlib_trace(const zlib *zlib, int result) {
  const run_hooks &hooks = zlib->file->global->hooks;
  if (hooks.trial_trace != nullptr) hooks.trial_trace(hooks.context, zlib->window_bits, result);
}

// One step of a run: looked up when the bulk check has measured the
// stream, inflated one byte at a time otherwise.
static int zlib_step(zlib *zlib, uint32_t nbytes) {
  return zlib->measure != nullptr ? zlib_lookup(zlib, nbytes) : zlib_advance(zlib, nbytes);
}

// The image data ended in the entry at `cur`, extra_bytes before the end
// of its data.  Nothing after the end is to be passed on: the rest of that
// entry and every later one.
static void idat_stream_end(zlib *zlib, const IDAT_cursor *cur) {
  // When the stream ended exactly at the end of this chunk (otherwise the
  // step reported it), later chunks holding data are extra.
  const bool data_follows = IDAT_cursor_data_after(cur) != 0;
  if (zlib->file->global->opt.errors && zlib->extra_bytes == 0 && data_follows)
    chunk_message(zlib->chunk, "extra compressed data");
  if (zlib->extra_bytes != 0 || data_follows) zlib->file->findings |= FOUND_TRIMMED;

  zlib_verdict *verdict = &zlib->verdict;
  verdict->ended = true;
  verdict->end_node = cur->node;
  verdict->end_index = cur->index;
  verdict->end_length = cur->length - zlib->extra_bytes;
}

int zlib_run(zlib *zlib) {
  zlib->extra_bytes = 0;

  if (zlib->idat != nullptr) {
    IDAT *idat = zlib->idat;
    assert(zlib->rewrite_offset == 0);
    IDAT_cursor cur;
    IDAT_cursor_init(&cur, idat->idat_list_head, idat->idat_list_tail);

    while (IDAT_cursor_next(&cur)) {
      // A looked-up run reads nothing, not even the bytes between chunks.
      if (cur.gap && zlib->measure == nullptr) skip_between(zlib->file, idat->between);

      int rc = zlib_step(zlib, cur.length);
      if (rc == ZLIB_OK) continue;
      if (rc != ZLIB_STREAM_END) return rc;

      // The first run to reach the end records it and reports what lies
      // after it; later runs meet the same end again.
      if (!zlib->verdict.ended) idat_stream_end(zlib, &cur);
      return ZLIB_STREAM_END;
    }
    return ZLIB_OK; // the data ran out
  }

  chunk *chunk = zlib->chunk;
  assert(zlib->rewrite_offset < chunk->chunk_length);
  int rc = zlib_step(zlib, chunk->chunk_length - zlib->rewrite_offset);
  if (rc == ZLIB_STREAM_END && !zlib->verdict.ended) {
    zlib->verdict.ended = true;
    zlib->verdict.end_length = chunk->chunk_length - zlib->extra_bytes;
    if (zlib->extra_bytes != 0) zlib->file->findings |= FOUND_TRIMMED;
  }
  return rc;
}

// The smallest window, 8 to 15 bits, that holds `size` bytes: a larger one
// can never be needed to decode the data.
int max_window_bits(uarb_c size, int digits) {
  if (digits > 1) return WINDOW_BITS_MAX;
  uint32_t value = digits == 0 ? 0 : size[0];
  int bits = WINDOW_BITS_MIN;
  while (bits < WINDOW_BITS_MAX && value > (1u << bits)) ++bits;
  return bits;
}

zlib_verdict zlib_verdict_end(zlib *zlib, bool usable) {
  zlib_verdict verdict = zlib->verdict;
  verdict.usable = usable;
  zlib_end(zlib);
  return verdict;
}

zlib_verdict zlib_check(file *f, uint32_t offset, const zlib_scan_result *scanned) {
  // The record lives on this frame.  A stop during a run (a failed re-read,
  // skip or repositioning) longjmps past it; zlib_init registers it in
  // f->unwind.live_zlib so that the stop ends its inflate state before the frame
  // is abandoned, and no summary line is printed for it.
  struct zlib zlib;
  zlib_measure measure;
  fpos_t start;

  file_getpos(f, &start);

  if (!zlib_init(&zlib, f->feed.idat, f->feed.chunk, 0, offset))
    return zlib_verdict_end(&zlib, false);

  // A stream is measured once in bulk when it is plainly valid or its
  // failure is found exactly, and every run below is then a look-up;
  // anything else is inflated one byte at a time, which gives every
  // message and count exactly.
  if (!f->global->hooks.reference_engine) {
    const int valid = scanned == nullptr
                          ? zlib_measure_stream(&zlib, &measure)
                          : zlib_measure_join(&measure, zlib_measure_inflate(&zlib, &measure), scanned);
    if (valid) zlib.measure = &measure;
    file_setpos(f, &start);
  }
  return zlib_search(&zlib, &start);
}

zlib_verdict zlib_search(zlib *zlib_record, const fpos_t *start_pos) {
  struct zlib &zlib = *zlib_record;
  file *const f = zlib.file;
  const fpos_t start = *start_pos;
  int min_bits, max_bits, test_bits, rc;

  rc = zlib_run(&zlib);
  zlib_trace(&zlib, rc);
  switch (rc) {
  case ZLIB_TOO_FAR_BACK:
    // The stored header declares too small a window; nothing else sets
    // this status bit.
    f->status_code |= TOO_FAR_BACK;
    min_bits = zlib.window_bits + 1;
    max_bits = WINDOW_BITS_MAX;
    break;

  case ZLIB_STREAM_END:
    if (!zlib.file->global->opt.optimize_zlib && zlib.window_bits == zlib.file_bits && !zlib.cksum)
      return zlib_verdict_end(&zlib, true);
    max_bits = max_window_bits(zlib.uncompressed_bytes, zlib.uncompressed_digits);
    if (zlib.ok_bits < max_bits) max_bits = zlib.ok_bits;
    min_bits = WINDOW_BITS_MIN;
    // A wrong check value is worth a search even without --optimize: the
    // header is rewritten anyway.
    // "checkum" (sic) is part of the output: scripts match the message as
    // it stands, so the spelling is kept.
    if (zlib.cksum) chunk_message(zlib.chunk, "zlib checkum");
    break;

  case ZLIB_OK:
    zlib.z.msg = const_cast<char *>("[truncated]");
    zlib_message(&zlib, 0);
    return zlib_verdict_end(&zlib, false);

  default: // ZLIB_FATAL: already reported
    return zlib_verdict_end(&zlib, false);
  }

  // Bisection: windows below min_bits are known to fail; max_bits is the
  // smallest known to work once ok_bits has come down to it.  After a
  // too-far-back first run ok_bits is still 16, so 15 gets its trial.
  while (min_bits < max_bits || max_bits < zlib.ok_bits) {
    test_bits = (min_bits + max_bits) >> 1;

    if (!zlib_reset(&zlib, test_bits))
      return zlib_verdict_end(&zlib, false);
    file_setpos(f, &start);
    rc = zlib_run(&zlib);
    zlib_trace(&zlib, rc);

    if (rc == ZLIB_TOO_FAR_BACK) {
      min_bits = test_bits + 1;
      if (min_bits > max_bits) {
        // Too far back even for the largest window zlib has.
        assert(test_bits == WINDOW_BITS_MAX && "test_bits == 15");
        if (zlib.z.msg == nullptr) zlib.z.msg = const_cast<char *>("invalid distance too far back");
        zlib_message(&zlib, 0);
        return zlib_verdict_end(&zlib, false);
      }
    } else if (rc == ZLIB_STREAM_END) {
      max_bits = test_bits;
    } else {
      return zlib_verdict_end(&zlib, false);
    }
  }

  assert(zlib.ok_bits == max_bits);
  return zlib_verdict_end(&zlib, true);
}

} // namespace chunkwarden
