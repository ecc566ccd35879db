// The one-byte inflate step: feeds compressed bytes from the input file to
// inflate one at a time, rewriting the two-byte stream header so that it
// declares the window under trial.
#include "zcheck/advance.h"

#include <cassert>
#include <cstring>

#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "io/byteio.h"
#include "zcheck/zlib_header.h"
#include "zcheck/zlib_record.h"

namespace chunkwarden {

int zlib_proper_flg(int cmf, int flg) {
  // The check value is chosen in 1..31, so a stored 0 where 31 also fits
  // counts as wrong.
  const int f = flg & ~FLG_FCHECK_MASK;
  return f + ZLIB_HEADER_CHECK - ((cmf * 256 + f) % ZLIB_HEADER_CHECK);
}

int zlib_header_byte(zlib *zlib, int byte) {
  switch (zlib->state) {
  case ZLIB_CMF:
    // CMF: CM in the low four bits, CINFO (window bits - 8) in the high.
    zlib->file_bits = cmf_window_bits(byte);
    if (zlib->window_bits == 0)
      zlib->window_bits = zlib->file_bits;
    else if (zlib->window_bits != zlib->file_bits)
      byte = cmf_with_window(byte, zlib->window_bits);
    zlib->header[0] = uint8_t(byte);
    zlib->state = ZLIB_FLG;
    break;

  case ZLIB_FLG: {
    // FLG: FLEVEL (2 bits), FDICT (1 bit) and FCHECK (5 bits), which makes
    // CMF * 256 + FLG a multiple of 31.
    const int proper = zlib_proper_flg(zlib->header[0], byte);
    if (proper != byte) {
      // Only a wrong check in the file's own header is the file's fault;
      // a rewritten CMF always needs a new FCHECK.
      if (zlib->file_bits == zlib->window_bits) zlib->cksum = true;
      byte = proper;
    }
    zlib->header[1] = uint8_t(byte);
    zlib->state = ZLIB_DATA;
    break;
  }

  default:
    break;
  }
  return byte;
}

int inflate_byte(z_stream *z, Bytef *byte, int *rc, uint32_t *produced, bool *unexpected) {
  // The byte is offered first with no room for output, then inflate is
  // drained one output byte per call until it wants more input.
  Bytef out_buffer[1];
  z->next_in = byte;
  z->avail_in = 1;
  z->next_out = out_buffer;
  z->avail_out = 0;
  int flush = Z_NO_FLUSH;
  uint32_t out_bytes = 0;
  int endrc = ZLIB_OK;
  *unexpected = false;

  for (;;) {
    *rc = inflate(z, flush);
    out_bytes -= z->avail_out;

    bool more_output = false;
    switch (*rc) {
    case Z_OK:
      assert(z->avail_out == 0 || z->avail_in == 0);
      more_output = true;
      break;

    case Z_BUF_ERROR:
      if (z->avail_out == 0)
        more_output = true;
      else if (z->avail_in == 0)
        break; // the byte is used up
      else {
        *unexpected = true;
        endrc = ZLIB_FATAL;
      }
      break;

    case Z_STREAM_END: endrc = ZLIB_STREAM_END; break;

    case Z_DATA_ERROR:
      // The fault this checker repairs: a window too small for the data.
      endrc = z->msg != nullptr && std::strcmp(z->msg, "invalid distance too far back") == 0
                  ? ZLIB_TOO_FAR_BACK
                  : ZLIB_FATAL;
      break;

    default: // Z_NEED_DICT and anything else
      endrc = ZLIB_FATAL;
      break;
    }

    if (!more_output) break;
    flush = Z_SYNC_FLUSH;
    z->next_out = out_buffer;
    z->avail_out = 1;
    ++out_bytes;
  }

  *produced = out_bytes;
  assert(z->avail_in == 0 || endrc != ZLIB_OK);
  return endrc;
}

int zlib_advance(zlib *zlib, uint32_t nbytes) {
  assert(zlib->state >= ZLIB_CMF && "zlib->state >= ZLIB_CMF");

  uint32_t in_bytes = 0;
  int endrc = ZLIB_OK;
  // The buffer is not kept between calls: nothing inflated is stored, so
  // memory use does not grow with the stream.
  Bytef in_buffer[1];

  while (in_bytes < nbytes && endrc == ZLIB_OK) {
    in_buffer[0] = Bytef(zlib_header_byte(zlib, reread_byte(zlib->file)));

    uint32_t out_bytes;
    bool unexpected;
    endrc = inflate_byte(&zlib->z, in_buffer, &zlib->rc, &out_bytes, &unexpected);
    if (endrc == ZLIB_STREAM_END) zlib->state = ZLIB_ENDED;
    if (endrc == ZLIB_FATAL) zlib_message(zlib, unexpected);

    zlib->uncompressed_digits =
        uarb_add32(zlib->uncompressed_bytes, zlib->uncompressed_digits, out_bytes);
    in_bytes += 1 - zlib->z.avail_in;
  }

  assert(in_bytes == nbytes || endrc != ZLIB_OK);

  // A result reached without inflate taking the last byte read leaves
  // avail_in at 1, and that byte is subtracted once more.  When this call
  // had consumed nothing at all there is nothing to subtract it from; the
  // count then stays as it was rather than wrapping.
  uint32_t counted = in_bytes >= zlib->z.avail_in ? in_bytes - zlib->z.avail_in : 0;
  zlib->compressed_digits = uarb_add32(zlib->compressed_bytes, zlib->compressed_digits, counted);

  if (endrc == ZLIB_STREAM_END) zlib_stream_ended(zlib, in_bytes, nbytes);

  return endrc;
}

void zlib_stream_ended(zlib *zlib, uint32_t in_bytes, uint32_t nbytes) {
  // A run that reached the end with a smaller window than any before is the
  // one whose header and counts the chunk is to be passed on with.
  if (zlib->window_bits >= zlib->ok_bits) return;
  zlib_verdict *verdict = &zlib->verdict;

  verdict->decoded = true;
  verdict->uncompressed_digits =
      uarb_copy(verdict->uncompressed_bytes, zlib->uncompressed_bytes, zlib->uncompressed_digits);
  verdict->compressed_digits =
      uarb_copy(verdict->compressed_bytes, zlib->compressed_bytes, zlib->compressed_digits);

  verdict->header[0] = zlib->header[0];
  verdict->header[1] = zlib->header[1];
  verdict->file_bits = zlib->file_bits;
  verdict->ok_bits = zlib->window_bits;
  verdict->check_bits = zlib->cksum;

  if (zlib->window_bits != zlib->file_bits || zlib->cksum) {
    verdict->rewrite_offset = zlib->rewrite_offset;
    verdict->rewrite_length = 2;
  } else {
    verdict->rewrite_offset = 0;
    verdict->rewrite_length = 0;
  }

  // Every run that reaches the end reaches it at the same byte (the window
  // decides only whether the matches can be decoded), so the bytes after it
  // are reported by the first such run alone.
  if (in_bytes < nbytes && !verdict->ended) chunk_message(zlib->chunk, "extra compressed data");

  zlib->extra_bytes = nbytes - in_bytes;
  zlib->ok_bits = zlib->window_bits;
}

} // namespace chunkwarden
