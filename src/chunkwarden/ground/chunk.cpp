// Lifecycle of the record of the chunk being passed to the decoder.
#include "ground/chunk.h"

#include <cassert>
#include <cstddef>

#include "arith/fill.h"
#include "ground/file.h"
#include "ground/global.h"

namespace chunkwarden {

void chunk_init(chunk *c, file *f) {
  assert(f->feed.chunk == NULL && "file->feed.chunk == NULL");

  clear(&f->global->fill, c, sizeof *c);
  c->file = f;
  c->uncompressed_digits = 0;
  c->compressed_digits = 0;
  // The header window holds this chunk's length and type; data_pos is
  // where its data starts.
  c->chunk_data_pos = f->window.data_pos;
  c->chunk_length = f->window.length;
  c->chunk_type = f->window.type;
  c->header_offset = f->window.header_offset;

  f->feed.chunk = c;
}

void chunk_end(chunk **slot) {
  chunk *c = *slot;
  *slot = NULL;
  clear(&c->file->global->fill, c, sizeof *c);
}

} // namespace chunkwarden
