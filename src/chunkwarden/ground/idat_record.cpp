// Lifecycle of the IDAT stream record.
#include "ground/idat_record.h"

#include <cassert>
#include <cstddef>

#include "arith/fill.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/global.h"

namespace chunkwarden {

namespace {

// An empty list over the run's first node, `between` bytes from the data
// of one chunk to the next.
void stream_init(IDAT *idat, file *f, uint32_t between) {
  clear(&f->global->fill, idat, sizeof *idat);
  idat->file = f;

  // The lengths of an earlier stream are forgotten; its heap nodes stay
  // linked after the first node and are emptied as they are reached.
  IDAT_list *const head = IDAT_list_restart(&f->global->idat_cache);
  idat->idat_list_head = head;
  idat->idat_list_tail = head;
  idat->between = between;
}

} // namespace

void IDAT_init(IDAT *idat, file *f) {
  assert(f->feed.chunk == NULL && "file->feed.chunk == NULL");
  assert(f->feed.idat == NULL && "file->feed.idat == NULL");
  stream_init(idat, f, 12);

  // One chunk record stands for every IDAT chunk of the stream.
  f->feed.alloc(f, ALLOC_CHUNK);
  assert(f->feed.chunk != NULL && "file->feed.chunk != NULL");

  f->feed.idat = idat;
}

void IDAT_end(IDAT **slot) {
  IDAT *const idat = *slot;
  file *const f = idat->file;

  *slot = NULL;
  clear(&f->global->fill, idat, sizeof *idat);

  assert(f->feed.chunk != NULL && "file->feed.chunk != NULL");
  chunk_end(&f->feed.chunk);
  f->feed.state = STATE_CHUNKS;
}

void frame_init(IDAT *idat, file *f) {
  assert(f->feed.chunk != NULL && "file->feed.chunk != NULL");
  assert(f->feed.idat == NULL && "file->feed.idat == NULL");
  stream_init(idat, f, 16);
  f->feed.idat = idat;
}

void frame_end(IDAT **slot) {
  IDAT *const idat = *slot;
  *slot = NULL;
  clear(&idat->file->global->fill, idat, sizeof *idat);
}

} // namespace chunkwarden
