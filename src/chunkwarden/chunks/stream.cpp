// Applying the zlib check's verdict: the counts and the header of the
// smallest window that decoded the stream go with the chunk, and whatever
// follows the end of the stream is cut off.
#include "chunks/stream.h"

#include <cassert>
#include <cstddef>
#include <cstdio>

#include "arith/uarb.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_list.h"
#include "ground/idat_record.h"
#include "ground/repair.h"
#include "zcheck/search.h"

namespace chunkwarden {

bool check_zlib_stream(file *f, uint32_t offset) {
  const zlib_verdict verdict = zlib_check(f, offset, nullptr);
  zlib_verdict_apply(f, &verdict);
  return verdict.usable;
}

void report_header_rewrite(file *f, const chunk *c, const zlib_verdict *verdict) {
  if (!verdict->decoded || verdict->rewrite_length == 0 || !f->global->opt.errors) return;
  char text[160];
  // Without a copy nothing is written: the line says what a copy would get.
  const char *const done = f->out != nullptr ? "header rewritten" : "header would be rewritten";
  if (verdict->ok_bits != verdict->file_bits) {
    const long stored = 1L << verdict->file_bits;
    const long used = 1L << verdict->ok_bits;
    snprintf(text, sizeof text,
             verdict->ok_bits < verdict->file_bits
                 ? "zlib header: a %ld-byte window, and %ld bytes decode the stream: %s"
                 : "zlib header: a %ld-byte window, but the stream needs %ld: %s",
             stored, used, done);
    const repair r = {c->chunk_type, c->header_offset, "window", stored, used, "rewritten", text};
    write_repair(f, &r);
  }
  if (verdict->check_bits) {
    snprintf(text, sizeof text, "zlib header check bits wrong: %s", done);
    const repair r = {c->chunk_type, c->header_offset, "check-bits", -1, -1, "rewritten", text};
    write_repair(f, &r);
  }
}

void zlib_verdict_apply(file *f, const zlib_verdict *verdict) {
  chunk *const c = f->feed.chunk;
  assert(c != NULL && "file->feed.chunk != NULL");
  report_header_rewrite(f, c, verdict);

  if (verdict->decoded) {
    c->uncompressed_digits = uarb_copy(c->uncompressed_bytes, verdict->uncompressed_bytes,
                                       verdict->uncompressed_digits);
    c->compressed_digits =
        uarb_copy(c->compressed_bytes, verdict->compressed_bytes, verdict->compressed_digits);
    // The read callback hands these two out in place of the stored CMF and
    // FLG when rewrite_length is 2.
    c->rewrite_buffer[0] = verdict->header[0];
    c->rewrite_buffer[1] = verdict->header[1];
    c->rewrite_offset = verdict->rewrite_offset;
    c->rewrite_length = verdict->rewrite_length;
  }

  if (!verdict->ended)
    return;

  if (f->feed.idat == NULL) {
    assert(verdict->end_length <= c->chunk_length && "verdict->end_length <= chunk->chunk_length");
    c->chunk_length = verdict->end_length;
    return;
  }

  // The entry that holds the stream's last byte becomes the last of the
  // list, with only the stream's bytes.
  IDAT *const idat = f->feed.idat;
  IDAT_list *const node = verdict->end_node;
  assert(node != NULL && verdict->end_index < node->entries &&
         verdict->end_length <= IDAT_list_entry_length(node, verdict->end_index) &&
         "verdict->end_index < end_node->entries && verdict->end_length <= its length");
  IDAT_list_cut(node, verdict->end_index, verdict->end_length);
  idat->idat_list_tail = node;
}

} // namespace chunkwarden
