// Lifecycle of the IDAT stream record.
#include "ground/idat_record.h"

#include <cassert>
#include <cstddef>

#include "arith/fill.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/global.h"

void IDAT_init(IDAT *idat, file *f) {
  assert(f->feed.chunk == NULL && "file->feed.chunk == NULL");
  assert(f->feed.idat == NULL && "file->feed.idat == NULL");

  clear(idat, sizeof *idat);
  idat->file = f;

  // The lengths of an earlier file are forgotten; its heap nodes stay
  // linked after the first node and are emptied as they are reached.
  IDAT_list *const head = IDAT_list_restart(&f->global->idat_cache);
  idat->idat_list_head = head;
  idat->idat_list_tail = head;

  // One chunk record stands for every IDAT chunk of the stream.
  f->feed.alloc(f, 0);
  assert(f->feed.chunk != NULL && "file->feed.chunk != NULL");

  f->feed.idat = idat;
}

void IDAT_end(IDAT **slot) {
  IDAT *const idat = *slot;
  file *const f = idat->file;

  *slot = NULL;
  clear(idat, sizeof *idat);

  assert(f->feed.chunk != NULL && "file->feed.chunk != NULL");
  chunk_end(&f->feed.chunk);
  f->feed.state = STATE_CHUNKS;
}
