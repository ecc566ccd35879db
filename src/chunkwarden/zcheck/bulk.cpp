// The bulk check: one pass over the stream that reads it in blocks, has
// inflate decode each block with the header rewritten for a 32K window,
// and hands the same block to the code scanner.
//
// No deflate distance exceeds 32768, so a 32K window accepts and rejects
// exactly what the one-byte step accepts and rejects at 15 bits, and gives
// the exact end of the stream.  Below 15 bits the outcome of a run depends
// on the match distances alone: it reaches the end exactly when every
// match fits the window, and otherwise fails at the first match that does
// not, which the scanner records.
//
// Everything here lives on this frame and is trivially destructible: a
// failed re-read stops the file from inside the pass, and stop() ends the
// record's inflate state.
#include "zcheck/bulk.h"

#include <cassert>
#include <cstddef>

#include <zlib.h>

#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "zcheck/advance.h"
#include "zcheck/scan.h"
#include "zcheck/zlib_header.h"
#include "zcheck/zlib_record.h"

namespace {

constexpr size_t IN_SIZE = 4096;
constexpr size_t OUT_SIZE = 16384; // output is counted and dropped

// Where the stream's bytes come from, and inflate's progress over them.
struct bulk_source {
  struct zlib *zlib;
  // The stream's pieces: the data of each listed IDAT chunk in turn, or
  // the rest of one chunk's data.
  IDAT_cursor pieces;
  uint32_t left; // bytes of the current piece not yet read
  bool started;
  uint64_t fed; // stream bytes read before the current block
  int status;   // 0: inflating; 1: inflate reached the end; -1: not plainly valid
  size_t block_size; // bytes in the input buffer
  zlib_measure *measure;
  unsigned char in[IN_SIZE];
  unsigned char out[OUT_SIZE];
};
static_assert(std::is_trivially_destructible_v<bulk_source>);

// Moves to the next piece of the stream; false when there is none.
bool next_piece(bulk_source *src) {
  zlib *zlib = src->zlib;
  if (zlib->idat == nullptr) {
    if (src->started) return false;
    src->started = true;
    chunk *chunk = zlib->chunk;
    assert(zlib->rewrite_offset < chunk->chunk_length &&
           "zlib->rewrite_offset < chunk->chunk_length");
    src->left = chunk->chunk_length - zlib->rewrite_offset;
    return true;
  }

  if (!IDAT_cursor_next(&src->pieces)) return false;
  if (src->pieces.gap) skip_between(zlib->file, zlib->idat->between);
  src->left = src->pieces.length;
  return true;
}

// Fills the input buffer from the stream's pieces; the bytes read.
size_t read_block(bulk_source *src) {
  size_t n = 0;
  while (n < IN_SIZE) {
    if (src->left == 0) {
      if (!next_piece(src)) break;
      continue;
    }
    const size_t room = IN_SIZE - n;
    const size_t step = src->left < room ? src->left : room;
    reread_many(src->zlib->file, src->in + n, step);
    n += step;
    src->left -= uint32_t(step);
  }
  return n;
}

// Inflates the n bytes of the input buffer.
void inflate_block(bulk_source *src, size_t n) {
  z_stream *z = &src->zlib->z;
  z->next_in = src->in;
  z->avail_in = uInt(n);
  for (;;) {
    z->next_out = src->out;
    z->avail_out = uInt(OUT_SIZE);
    const int rc = inflate(z, Z_NO_FLUSH);
    src->measure->output_bytes += OUT_SIZE - z->avail_out;
    if (rc == Z_STREAM_END) {
      src->measure->stream_bytes = src->fed + (n - z->avail_in);
      src->status = 1;
      break;
    }
    if (rc == Z_OK && (z->avail_in > 0 || z->avail_out == 0)) continue;
    if (rc == Z_OK || (rc == Z_BUF_ERROR && z->avail_in == 0)) break; // wants more input
    src->status = -1; // every other result is left to the one-byte step
    break;
  }
  src->fed += n;
  src->block_size = n;
}

// Reads and inflates the next block; the offset of its first deflate byte
// (2 in the first block, after the header), or -1 when there is none or
// inflate has refused it.
long next_block(bulk_source *src) {
  if (src->status != 0) return -1;
  const size_t n = read_block(src);
  if (n == 0) {
    src->status = -1; // the data ran out before the end of the stream
    return -1;
  }

  long from = 0;
  if (src->fed == 0) {
    if (n < ZLIB_HEADER_BYTES) {
      src->status = -1;
      return -1;
    }
    const int cmf = src->in[0];
    const int flg = src->in[1];
    src->measure->header[0] = uint8_t(cmf);
    src->measure->header[1] = uint8_t(flg);
    // Method 8 (deflate), a window of at most 32K, no preset dictionary.
    if ((cmf & CMF_CM_MASK) != CM_DEFLATE || cmf_window_bits(cmf) > WINDOW_BITS_MAX ||
        (flg & FLG_FDICT) != 0) {
      src->status = -1;
      return -1;
    }
    // inflate sees the header declaring a 32K window, with its check
    // bits made right.
    src->in[0] = CMF_DEFLATE_32K;
    src->in[1] = uint8_t(zlib_proper_flg(CMF_DEFLATE_32K, flg));
    from = ZLIB_HEADER_BYTES;
  }

  inflate_block(src, n);
  if (src->status < 0) return -1;
  return from;
}

// The scanner's refill: the next block, once inflate has accepted it.
int scan_more(deflate_scan *scan) {
  bulk_source *src = static_cast<bulk_source *>(scan->source);
  const long from = next_block(src);
  if (from < 0) return 0;
  scan->next = src->in + from;
  scan->end = src->in + src->block_size;
  return 1;
}

// The bulk pass with the code scanner over the same blocks, from the first
// deflate byte at `from` of the block read.  Kept out of the caller's frame
// so that its tables take stack only when a scan is needed.
__attribute__((noinline)) int scan_stream(bulk_source *src, long from) {
  zlib_measure *measure = src->measure;
  deflate_scan scanner;
  deflate_scan_init(&scanner, scan_more, src);
  scanner.next = src->in + from;
  scanner.end = src->in + src->block_size;
  if (!deflate_scan_run(&scanner)) return 0;

  // The check value may lie in blocks the scanner did not need.
  while (src->status == 0) next_block(src);
  measure->scan_window = scanner.window;
  for (int i = 0; i < 7; ++i) {
    measure->far_bytes[i] = ZLIB_HEADER_BYTES + scanner.far_bytes[i];
    measure->far_produced[i] = scanner.far_produced[i];
  }
  // inflate and the scanner must agree on where the data ends and on what
  // it produces; anything else is left to the one-byte step.
  return src->status == 1 &&
         scanner.end_bytes + ZLIB_HEADER_BYTES + ZLIB_TRAILER_BYTES == measure->stream_bytes &&
         scanner.produced == measure->output_bytes;
}

} // namespace

int zlib_measure_stream(zlib *zlib, zlib_measure *measure) {
  bulk_source src;
  src.zlib = zlib;
  if (zlib->idat != nullptr)
    IDAT_cursor_init(&src.pieces, zlib->idat->idat_list_head, zlib->idat->idat_list_tail);
  src.left = 0;
  src.started = false;
  src.fed = 0;
  src.status = 0;
  src.block_size = 0;
  src.measure = measure;

  measure->stream_bytes = 0;
  measure->output_bytes = 0;
  measure->scan_window = 0;
  for (int i = 0; i < 7; ++i) measure->far_bytes[i] = measure->far_produced[i] = 0;

  int valid = 0;
  const long from = next_block(&src);
  if (from >= 0) {
    // The run at the file's own window decides alone when that window is
    // 32K, its check bits are right and no smaller window is asked for;
    // every other outcome depends on the match distances.
    const int cmf = measure->header[0];
    const int flg = measure->header[1];
    const bool scan = zlib->file->global->optimize_zlib ||
                      cmf_window_bits(cmf) != WINDOW_BITS_MAX || zlib_proper_flg(cmf, flg) != flg;
    if (!scan) {
      while (src.status == 0) next_block(&src);
      valid = src.status == 1;
    } else {
      valid = scan_stream(&src, from);
    }
  }

  // inflate goes back to the state zlib_init left it in, for the runs that
  // follow.
  const int rc = inflateReset2(&zlib->z, 0);
  assert(rc == Z_OK && "inflateReset2 == Z_OK");
  (void)rc;
  return valid;
}
