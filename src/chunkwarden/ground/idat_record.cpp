// Lifecycle of the IDAT stream record.
#include "ground/idat_record.h"

#include <cassert>
#include <cstddef>

#include "arith/fill.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/global.h"

void IDAT_init(IDAT *idat, file *f) {
  assert(f->chunk == NULL && "file->chunk == NULL");
  assert(f->idat == NULL && "file->idat == NULL");

  clear(idat, sizeof *idat);
  idat->file = f;
  idat->global = f->global;

  // The lengths of an earlier file are forgotten; its heap nodes stay
  // linked after the first node and are emptied as they are reached.
  IDAT_list *const head = &f->global->idat_cache;
  head->count = 0;
  idat->idat_list_head = head;
  idat->idat_list_tail = head;

  // One chunk record stands for every IDAT chunk of the stream.
  f->alloc(f, 0);
  assert(f->chunk != NULL && "file->chunk != NULL");

  f->idat = idat;
}

void IDAT_end(IDAT **slot) {
  IDAT *const idat = *slot;
  file *const f = idat->file;

  *slot = NULL;
  clear(idat, sizeof *idat);

  assert(f->chunk != NULL && "file->chunk != NULL");
  chunk_end(&f->chunk);
  f->state = STATE_CHUNKS;
}
