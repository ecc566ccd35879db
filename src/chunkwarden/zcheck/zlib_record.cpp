// The zlib checker record: inflate state, byte counts and window sizes of
// one stream, its lifecycle, and the per-stream summary line.
#include "zcheck/zlib_record.h"

#include <cassert>
#include <cstdio>

#include "arith/fill.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/lines.h"
#include "zcheck/zlib_header.h"

namespace chunkwarden {

int zlib_init(zlib *zlib, IDAT *idat, chunk *chunk, int window_bits, uint32_t offset) {
  clear(&chunk->file->global->fill, zlib, sizeof *zlib);

  zlib->idat = idat;
  zlib->chunk = chunk;
  zlib->file = chunk->file;
  zlib->rewrite_offset = offset;

  // Null memory functions: zlib's own allocator.
  zlib->z.next_in = nullptr;
  zlib->z.avail_in = 0;
  zlib->z.msg = nullptr;
  zlib->z.zalloc = nullptr;
  zlib->z.zfree = nullptr;
  zlib->z.opaque = nullptr;

  zlib->state = ZLIB_NO_INFLATE;
  zlib->window_bits = window_bits;
  zlib->compressed_digits = 0;
  zlib->uncompressed_digits = 0;
  zlib->file_bits = 16;
  zlib->ok_bits = 16;
  zlib->cksum = false;
  zlib->measure = nullptr;
  zlib->mark_live = false;
  zlib->run_bytes = 0;

  // A stream that fails before its FLG byte is read would otherwise show
  // whatever FLEVEL the scrubbing fill happens to hold on its SKP line; a
  // zero header makes that word always "supfast".
  zlib->header[0] = 0;
  zlib->header[1] = 0;

  zlib->verdict.usable = false;
  zlib->verdict.decoded = false;
  zlib->verdict.header[0] = 0;
  zlib->verdict.header[1] = 0;
  zlib->verdict.rewrite_length = 0;
  zlib->verdict.rewrite_offset = 0;
  zlib->verdict.compressed_digits = 0;
  zlib->verdict.uncompressed_digits = 0;
  zlib->verdict.ended = false;
  zlib->verdict.end_length = 0;
  zlib->verdict.end_node = nullptr;
  zlib->verdict.end_index = 0;

  // windowBits 0: inflate takes the window size from each stream header,
  // which is what lets a trial declare its window by rewriting CMF.
  zlib->rc = inflateInit2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_message(zlib, 1);
    return 0;
  }

  zlib->state = ZLIB_CMF;
  // A stop in the middle of the check longjmps over the frame holding this
  // record; the file remembers it so that the stop can end inflate first.
  zlib->file->unwind.live_zlib = zlib;
  zlib->file->unwind.release = zlib_abandon;
  return 1;
}

int zlib_reset(zlib *zlib, int window_bits) {
  assert(zlib->state >= ZLIB_CMF && "zlib->state >= ZLIB_CMF");

  zlib->z.next_in = nullptr;
  zlib->z.avail_in = 0;
  zlib->z.next_out = nullptr;
  zlib->z.avail_out = 0;

  zlib->window_bits = window_bits;
  zlib->compressed_digits = 0;
  zlib->uncompressed_digits = 0;
  zlib->state = ZLIB_CMF;
  zlib->run_bytes = 0;

  zlib->rc = inflateReset2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_message(zlib, 1);
    return 0;
  }
  return 1;
}

static const char *zlib_reason(const zlib *zlib) {
  if (zlib->cksum) return "CHK";
  if (zlib->ok_bits > zlib->file_bits) return "TFB";
  if (zlib->ok_bits == zlib->file_bits) return "OK ";
  return "OPT";
}

// One line per stream: how it decoded (or why it did not), the FLEVEL,
// the stored and the best window, and the counts of the latest run.
static void zlib_summary(zlib *zlib) {
  summary_line line;
  line.file = zlib->file->file_name;
  line.chunk = zlib->chunk->chunk_type;
  line.skipped = zlib->ok_bits >= 16;
  line.reason = line.skipped ? "SKP" : zlib_reason(zlib);
  line.comp_level = zlib_flevel(zlib);
  line.file_bits = zlib->file_bits;
  line.ok_bits = zlib->ok_bits;
  line.zlib_rc = zlib_rc(zlib);
  line.compressed = zlib->compressed_bytes;
  line.compressed_digits = zlib->compressed_digits;
  line.uncompressed = zlib->uncompressed_bytes;
  line.uncompressed_digits = zlib->uncompressed_digits;
  line.message = zlib->z.msg;
  write_summary_line(zlib->file->global, zlib->file->global->sink.lines, &line);
}

void zlib_end(zlib *zlib) {
  assert(!zlib->mark_live && "!zlib->mark_live");
  // The repairs the summary line shows, kept for the file's FILE line.
  if (zlib->ok_bits < 16) {
    if (zlib->cksum) zlib->file->findings |= FOUND_CHECK_BITS;
    if (zlib->ok_bits < zlib->file_bits) zlib->file->findings |= FOUND_OPTIMIZED;
  }
  if (zlib->file->global->opt.quiet == 0) zlib_summary(zlib);

  if (zlib->state >= ZLIB_CMF) {
    zlib->rc = inflateEnd(&zlib->z);
    if (zlib->rc != Z_OK) zlib_message(zlib, 1);
  }

  zlib->file->unwind.live_zlib = nullptr;
  zlib->file->unwind.release = nullptr;
  clear(&zlib->file->global->fill, zlib, sizeof *zlib);
}

void zlib_abandon(file *f) {
  zlib *zlib = f->unwind.live_zlib;
  if (zlib == nullptr) return;
  // The record itself is about to vanish with its frame; only the memory
  // inflate holds outside it needs handing back.
  (void)inflateEnd(&zlib->z);
  if (zlib->mark_live) (void)inflateEnd(&zlib->mark);
  zlib->mark_live = false;
  zlib->state = ZLIB_NO_INFLATE;
  f->unwind.live_zlib = nullptr;
  f->unwind.release = nullptr;
}

void zlib_message(zlib *zlib, int unexpected) {
  if (!zlib->file->global->opt.errors) return;
  FILE *const out = zlib->file->global->sink.messages;
  std::fputs(zlib->file->file_name, out);
  type_sep(out);
  type_name(zlib->chunk->chunk_type, out);
  std::fprintf(out, ": %szlib error: %d (%s) (%s)\n", unexpected ? "unexpected " : "",
               zlib->rc, zlib_rc(zlib), zlib->z.msg != nullptr ? zlib->z.msg : "[no message]");
}

const char *zlib_rc(const zlib *zlib) {
  switch (zlib->rc) {
  case Z_OK: return "Z_OK";
  case Z_STREAM_END: return "Z_STREAM_END";
  case Z_NEED_DICT: return "Z_NEED_DICT";
  case Z_ERRNO: return "Z_ERRNO";
  case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
  case Z_DATA_ERROR: return "Z_DATA_ERROR";
  case Z_MEM_ERROR: return "Z_MEM_ERROR";
  case Z_BUF_ERROR: return "Z_BUF_ERROR";
  case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
  default: return "Z_*INVALID_RC*";
  }
}

// FLEVEL, the top two bits of FLG: the compressor's own account of the
// effort it spent.
const char *zlib_flevel(const zlib *zlib) {
  switch (zlib->header[1] >> FLG_FLEVEL_SHIFT) {
  case 0: return "supfast";
  case 1: return "stdfast";
  case 2: return "default";
  case 3: return "maximum";
  default:
    assert(0 && "UNREACHED");
    return "COMPILER BUG";
  }
}

} // namespace chunkwarden
