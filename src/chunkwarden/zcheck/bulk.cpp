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
// A stream that inflate refuses, or whose data runs out, fails at the same
// point for every window that does not fail earlier on a match too far
// back.  For a refused block that point is found by replaying the stream
// from a copy of inflate's state (the mark, taken every MARK_EVERY blocks
// before the next is read): in bulk up to the block inflate refused, then
// through that block one byte at a time, as the one-byte step feeds it.
// Inflate's state after a whole block has been taken does not depend on
// how its bytes were handed over (the engine comparison holds this to the
// one-byte step over every way of failing, at every block edge), so the
// replay sees what a run of the one-byte step sees from the first byte:
// the byte it fails on, whether inflate took it, its code and message and
// the bytes put out.  Whatever the replay cannot confirm (inflate refusing
// a block that the one-byte replay passes, or ending the stream) is left
// to the one-byte step.  Data that runs out needs no replay: the one-byte
// step takes every byte, each ending on Z_BUF_ERROR, with everything
// inflate put out here.  A window below 15 bits fails on its first match
// too far back when the scanner saw that match end before the failing
// byte, and on the failure when it saw none before it; a match ending in
// the failing byte itself is left to the one-byte step.
//
// Everything here lives on this frame and is trivially destructible: a
// failed re-read stops the file from inside the pass, and stop() ends the
// record's inflate states (the mark included).
#include "zcheck/bulk.h"

#include <cassert>
#include <cerrno>
#include <cstddef>

#include <unistd.h>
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

namespace chunkwarden {

namespace {

// Blocks between marks: a failure is replayed over at most MARK_EVERY
// blocks in bulk, and one block one byte at a time.  The fuzz build reads
// small blocks, so that its inputs of a few KiB take marks and replay from
// them as large files do.
#ifdef CHUNKWARDEN_SMALL_BLOCKS
constexpr size_t IN_SIZE = 64;
constexpr uint64_t MARK_EVERY = 4;
#else
constexpr size_t IN_SIZE = 16384;
constexpr uint64_t MARK_EVERY = 4;
#endif
constexpr size_t OUT_SIZE = 65536; // output is counted and dropped

// Where the pass over the stream stands.
enum bulk_status {
  BULK_INFLATING,   // inflate has taken every block so far
  BULK_ENDED,       // inflate reached the end of the stream
  BULK_REFUSED,     // inflate refused the last block read
  BULK_RAN_OUT,     // the data ended before the stream did
  BULK_UNSUPPORTED, // left to the one-byte step from the start
  BULK_READ_FAILED, // a read at an offset failed (bulk_reader::failed)
};

// Where reading stands: enough to read the same blocks again from there.
struct read_point {
  IDAT_cursor pieces; // the stream's pieces: the data of each IDAT chunk
  uint32_t left;      // bytes of the current piece not yet read
  bool started;       // the one chunk's piece has been begun
  uint64_t fed;       // stream bytes read before the next block
  int64_t offset;     // with a bulk_reader: the input offset of the next byte
};
static_assert(std::is_trivially_copyable_v<IDAT_cursor>);

// Where the stream's bytes come from, and inflate's progress over them.
struct bulk_source {
  struct zlib *zlib;
  read_point at;
  bulk_status status;
  size_t block_size; // bytes in the input buffer
  uint64_t blocks;   // blocks inflate has taken
  uint64_t last_block; // stream bytes before the last block read
  zlib_measure *measure;
  // Null: the stream is read through the file's own stream, and a failed
  // read stops the file.  Otherwise read at offsets, as bulk_reader says.
  bulk_reader *reader;
  // The mark: where reading stood and the bytes put out when the copy of
  // inflate's state in zlib->mark was taken (none yet: from the start).
  read_point mark_at;
  fpos_t mark_pos;
  uint64_t mark_output;
  bool mark_lost; // a copy failed: no replay
  unsigned char in[IN_SIZE];
  unsigned char out[OUT_SIZE];
};
static_assert(std::is_trivially_destructible_v<bulk_source>);

// A pass from the stream's first byte, inflate's state as zlib_init left
// it, and no mark taken yet.  Reading through the file, the caller saves
// where the stream starts in mark_pos.
void source_init(bulk_source *src, zlib *zlib, zlib_measure *measure, bulk_reader *reader) {
  src->zlib = zlib;
  src->reader = reader;
  if (zlib->idat != nullptr)
    IDAT_cursor_init(&src->at.pieces, zlib->idat->idat_list_head, zlib->idat->idat_list_tail);
  src->at.left = 0;
  src->at.started = false;
  src->at.fed = 0;
  src->at.offset = reader != nullptr ? reader->start : 0;
  src->status = BULK_INFLATING;
  src->block_size = 0;
  src->blocks = 0;
  src->last_block = 0;
  src->measure = measure;
  src->mark_at = src->at;
  src->mark_output = 0;
  src->mark_lost = false;
}

// Moves to the next piece of the stream; false when there is none.
bool next_piece(bulk_source *src) {
  zlib *zlib = src->zlib;
  read_point *at = &src->at;
  if (zlib->idat == nullptr) {
    if (at->started) return false;
    at->started = true;
    chunk *chunk = zlib->chunk;
    assert(zlib->rewrite_offset < chunk->chunk_length &&
           "zlib->rewrite_offset < chunk->chunk_length");
    at->left = chunk->chunk_length - zlib->rewrite_offset;
    return true;
  }

  if (!IDAT_cursor_next(&at->pieces)) return false;
  if (at->pieces.gap) {
    if (src->reader != nullptr)
      at->offset += zlib->idat->between;
    else
      skip_between(zlib->file, zlib->idat->between);
  }
  at->left = at->pieces.length;
  return true;
}

// `length` bytes at the reader's offset into `buffer`; false, with the
// cause in the reader, when they do not all come.  Never stops: this may
// run beside the file's own read.
bool read_at(bulk_source *src, unsigned char *buffer, size_t length) {
  bulk_reader *r = src->reader;
  size_t got = 0;
  while (got < length) {
    const int64_t at = src->at.offset + int64_t(got);
    const ssize_t n = r->read_at != nullptr
                          ? r->read_at(r->context, buffer + got, length - got, at)
                          : pread(r->fd, buffer + got, length - got, off_t(at));
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The end of the input where these bytes were read once is the
    // re-read's end (error 0), as for the file's own stream.
    r->failed = true;
    r->error = n < 0 ? errno : 0;
    return false;
  }
  src->at.offset += int64_t(length);
  return true;
}

// Fills the input buffer from the stream's pieces; the bytes read.  The
// first block's header is made the one inflate sees: a 32K window with its
// check bits right.
size_t read_block(bulk_source *src) {
  read_point *at = &src->at;
  size_t n = 0;
  while (n < IN_SIZE) {
    if (at->left == 0) {
      if (!next_piece(src)) break;
      continue;
    }
    const size_t room = IN_SIZE - n;
    const size_t step = at->left < room ? at->left : room;
    if (src->reader == nullptr)
      reread_many(src->zlib->file, src->in + n, step);
    else if (!read_at(src, src->in + n, step))
      return 0;
    n += step;
    at->left -= uint32_t(step);
  }
  if (n == 0) return 0;
  if (at->fed == 0 && n >= ZLIB_HEADER_BYTES) {
    src->measure->header[0] = src->in[0];
    src->measure->header[1] = src->in[1];
    src->in[0] = CMF_DEFLATE_32K;
    src->in[1] = uint8_t(zlib_proper_flg(CMF_DEFLATE_32K, src->measure->header[1]));
  }
  src->last_block = at->fed;
  src->block_size = n;
  at->fed += n;
  return n;
}

// Inflates the n bytes of the input buffer with z, adding what it puts out
// to *output: BULK_INFLATING when it has taken them all and wants more,
// BULK_ENDED at the end of the stream (*left: the bytes after it), else
// BULK_REFUSED.
bulk_status inflate_bulk(bulk_source *src, z_stream *z, size_t n, uint64_t *output,
                         size_t *left) {
  z->next_in = src->in;
  z->avail_in = uInt(n);
  for (;;) {
    z->next_out = src->out;
    z->avail_out = uInt(OUT_SIZE);
    const int rc = inflate(z, Z_NO_FLUSH);
    *output += OUT_SIZE - z->avail_out;
    *left = z->avail_in;
    if (rc == Z_STREAM_END) return BULK_ENDED;
    if (rc == Z_OK && (z->avail_in > 0 || z->avail_out == 0)) continue;
    if (rc == Z_OK || (rc == Z_BUF_ERROR && z->avail_in == 0)) return BULK_INFLATING;
    return BULK_REFUSED;
  }
}

// Copies inflate's state, which has taken every block so far, into the
// mark, with where reading stands.
void take_mark(bulk_source *src) {
  zlib *zlib = src->zlib;
  if (zlib->mark_live) (void)inflateEnd(&zlib->mark);
  zlib->mark_live = inflateCopy(&zlib->mark, &zlib->z) == Z_OK;
  if (!zlib->mark_live) {
    src->mark_lost = true;
    return;
  }
  src->mark_at = src->at;
  if (src->reader == nullptr) file_getpos(zlib->file, &src->mark_pos);
  src->mark_output = src->measure->output_bytes;
}

// Reads and inflates the next block; the offset of its first deflate byte
// (2 in the first block, after the header), or -1 when there is none.  A
// block inflate refused or ended in is returned too, and is the last.
long next_block(bulk_source *src) {
  if (src->status != BULK_INFLATING) return -1;
  // The mark lies before the block it is taken at, so that a block inflate
  // refuses never lies before the last mark.
  if (src->blocks != 0 && src->blocks % MARK_EVERY == 0) take_mark(src);
  const bool first = src->at.fed == 0;
  const size_t n = read_block(src);
  if (n == 0) {
    src->status = src->reader != nullptr && src->reader->failed ? BULK_READ_FAILED : BULK_RAN_OUT;
    return -1;
  }

  long from = 0;
  if (first) {
    if (n < ZLIB_HEADER_BYTES) {
      src->status = BULK_UNSUPPORTED;
      return -1;
    }
    const int cmf = src->measure->header[0];
    const int flg = src->measure->header[1];
    // Method 8 (deflate), a window of at most 32K, no preset dictionary.
    if ((cmf & CMF_CM_MASK) != CM_DEFLATE || cmf_window_bits(cmf) > WINDOW_BITS_MAX ||
        (flg & FLG_FDICT) != 0) {
      src->status = BULK_UNSUPPORTED;
      return -1;
    }
    from = ZLIB_HEADER_BYTES;
  }

  size_t left;
  src->status = inflate_bulk(src, &src->zlib->z, n, &src->measure->output_bytes, &left);
  if (src->status == BULK_ENDED) src->measure->stream_bytes = src->at.fed - left;
  if (src->status == BULK_INFLATING) {
    ++src->blocks;
    // Every byte read so far lies before the stream's end.
    if (src->reader != nullptr && src->reader->progress != nullptr)
      src->reader->progress(src->reader->progress_context, src->at.fed);
  }
  return from;
}

// The scanner's refill: the next block.
int scan_more(deflate_scan *scan) {
  bulk_source *src = static_cast<bulk_source *>(scan->source);
  const long from = next_block(src);
  if (from < 0) return 0;
  scan->next = src->in + from;
  scan->end = src->in + src->block_size;
  return 1;
}

// What the scan found, for a stream that then fails: the bits of deflate
// data up to which every match has been seen.
constexpr uint64_t SCANNED_ALL = ~uint64_t(0);

// The bulk pass with the code scanner over the same blocks, from the first
// deflate byte at `from` of the block read.  Kept out of the caller's frame
// so that its tables take stack only when a scan is needed.  1: the scan
// agrees with inflate on a stream that ends; 0 otherwise, with *scanned
// set for one that fails.
__attribute__((noinline)) int scan_stream(bulk_source *src, long from, uint64_t *scanned) {
  zlib_measure *measure = src->measure;
  deflate_scan scanner;
  deflate_scan_init(&scanner, scan_more, src);
  scanner.next = src->in + from;
  scanner.end = src->in + src->block_size;
  const int complete = deflate_scan_run(&scanner);
  *scanned = complete || scanner.drained ? SCANNED_ALL : scanner.stop_bits;

  // The check value may lie in blocks the scanner did not need, and a
  // scan that stopped early leaves inflate to find how the stream ends.
  while (src->status == BULK_INFLATING) next_block(src);
  measure->scan_window = scanner.window;
  for (int i = 0; i < 7; ++i) {
    measure->far_bytes[i] = ZLIB_HEADER_BYTES + scanner.far_bytes[i];
    measure->far_produced[i] = scanner.far_produced[i];
  }
  // inflate and the scanner must agree on where the data ends and on what
  // it produces; anything else is left to the one-byte step.
  return complete && src->status == BULK_ENDED &&
         scanner.end_bytes + ZLIB_HEADER_BYTES + ZLIB_TRAILER_BYTES == measure->stream_bytes &&
         scanner.produced == measure->output_bytes;
}

// The scanner's refill for a scan alone: the next block, read and not
// inflated (the first one, with the header, is read before the scan).
int scan_alone_more(deflate_scan *scan) {
  bulk_source *src = static_cast<bulk_source *>(scan->source);
  const size_t n = read_block(src);
  if (n == 0) return 0;
  scan->next = src->in;
  scan->end = src->in + n;
  return 1;
}

// Replays the stream from the mark up to its failure (see the top of this
// file) and records it in measure->fail.  False when the replay does not
// confirm what the pass found.
bool replay_failure(bulk_source *src) {
  zlib *zlib = src->zlib;
  zlib_measure *measure = src->measure;
  if (src->mark_lost) return false;
  const uint64_t failing_block = src->last_block;

  // From the mark, or from the first byte with inflate as zlib_init left
  // it.
  z_stream *z = &zlib->mark;
  if (!zlib->mark_live) {
    if (inflateReset2(&zlib->z, 0) != Z_OK) return false;
    z = &zlib->z;
  }
  src->at = src->mark_at;
  if (src->reader == nullptr) file_setpos(zlib->file, &src->mark_pos);
  uint64_t output = src->mark_output;

  for (;;) {
    const size_t n = read_block(src);
    if (n == 0) return false;
    if (src->last_block < failing_block) {
      size_t left;
      if (inflate_bulk(src, z, n, &output, &left) != BULK_INFLATING) return false;
      continue;
    }
    // The block inflate refused, or the last one: one byte at a time.
    for (size_t i = 0; i < n; ++i) {
      uint32_t produced;
      bool unexpected;
      int rc;
      const int result = inflate_byte(z, src->in + i, &rc, &produced, &unexpected);
      output += produced;
      if (result == ZLIB_OK) continue;
      if (result == ZLIB_STREAM_END) return false;
      measure->fail.result = result;
      measure->fail.rc = rc;
      measure->fail.msg = z->msg;
      measure->fail.unexpected = unexpected;
      measure->fail.at = src->last_block + i + 1;
      measure->fail.taken = z->avail_in == 0;
      measure->fail.produced = output;
      return true;
    }
    return false; // inflate refused what the replay takes
  }
}

// A stream whose data ends before the stream does: a run of the one-byte
// step takes every byte (as inflate here took them all), and each byte
// ends on the code that says it is used up.
void ran_out(zlib_measure *measure) {
  measure->fail.result = ZLIB_OK;
  measure->fail.rc = Z_BUF_ERROR;
  measure->fail.msg = nullptr;
  measure->fail.unexpected = false;
  measure->fail.at = measure->stream_bytes + 1;
  measure->fail.taken = true;
  measure->fail.produced = measure->output_bytes;
}

} // namespace

// Whether the far points the scan found decide every window a run of the
// search can have (the stored one up to 15) against the failure: each
// window's first match beyond it must lie wholly before the byte of the
// failure, or after it, and the scan must have seen every match before it.
static bool scan_decides(const zlib_measure *m, uint64_t scanned) {
  const int stored = cmf_window_bits(m->header[0]);
  if (stored >= WINDOW_BITS_MAX) return true; // only 15 is tried
  const uint64_t fail_at = m->fail.at;
  const uint64_t before = fail_at - 1 - ZLIB_HEADER_BYTES; // deflate bytes before it
  if (scanned != SCANNED_ALL && scanned < 8 * before) return false;
  for (int bits = stored; bits < m->scan_window; ++bits)
    if (m->far_bytes[bits - WINDOW_BITS_MIN] == fail_at) return false;
  return true;
}

namespace {

// The bulk pass, read through the file (reader null) or at offsets; with
// inflate_only, without the code scanner.
int measure_stream(zlib *zlib, zlib_measure *measure, bulk_reader *reader, bool inflate_only) {
  bulk_source src;
  source_init(&src, zlib, measure, reader);
  if (reader == nullptr) file_getpos(zlib->file, &src.mark_pos);

  measure->failed = false;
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
    // A pass that inflates alone has had the scan made first.
    const bool scan = !inflate_only &&
                      (zlib->file->global->opt.optimize_zlib ||
                       cmf_window_bits(cmf) != WINDOW_BITS_MAX || zlib_proper_flg(cmf, flg) != flg);
    uint64_t scanned = SCANNED_ALL;
    if (!scan) {
      while (src.status == BULK_INFLATING) next_block(&src);
      valid = src.status == BULK_ENDED;
    } else {
      valid = scan_stream(&src, from, &scanned);
    }
    if (src.status == BULK_REFUSED || src.status == BULK_RAN_OUT) {
      measure->stream_bytes = src.at.fed;
      measure->failed = true;
      bool found = true;
      if (src.status == BULK_RAN_OUT)
        ran_out(measure);
      else
        found = replay_failure(&src);
      valid = found && (!scan || scan_decides(measure, scanned));
    }
  }

  if (zlib->mark_live) (void)inflateEnd(&zlib->mark);
  zlib->mark_live = false;
  // inflate goes back to the state zlib_init left it in, for the runs that
  // follow.
  const int rc = inflateReset2(&zlib->z, 0);
  assert(rc == Z_OK && "inflateReset2 == Z_OK");
  (void)rc;
  return valid;
}

} // namespace

int zlib_measure_stream(zlib *zlib, zlib_measure *measure) {
  return measure_stream(zlib, measure, nullptr, false);
}

int zlib_measure_inflate(zlib *zlib, zlib_measure *measure) {
  return measure_stream(zlib, measure, nullptr, true);
}

int zlib_measure_stream_at(zlib *zlib, zlib_measure *measure, bulk_reader *reader) {
  return measure_stream(zlib, measure, reader, reader->inflate_only);
}

bool zlib_scan_alone(file *f, IDAT *idat, chunk *c, bulk_reader *reader, zlib_scan_result *result) {
  // The reading needs a record for the stream's pieces only.
  struct zlib pieces;
  pieces.idat = idat;
  pieces.chunk = c;
  pieces.file = f;
  pieces.rewrite_offset = 0;
  zlib_measure header;
  bulk_source src;
  source_init(&src, &pieces, &header, reader);

  result->complete = false;
  result->read_all = false;
  // The first block holds the header, and must hold deflate data after it.
  const size_t n = read_block(&src);
  if (n <= ZLIB_HEADER_BYTES) {
    reader->failed = false;
    reader->error = 0;
    return false;
  }
  result->header[0] = header.header[0];
  result->header[1] = header.header[1];
  const int cmf = header.header[0];
  if ((cmf & CMF_CM_MASK) != CM_DEFLATE || cmf_window_bits(cmf) > WINDOW_BITS_MAX ||
      (header.header[1] & FLG_FDICT) != 0)
    return false;

  deflate_scan scanner;
  deflate_scan_init(&scanner, scan_alone_more, &src);
  scanner.next = src.in + ZLIB_HEADER_BYTES;
  scanner.end = src.in + n;
  const bool complete = deflate_scan_run(&scanner) != 0;
  result->read_all = !reader->failed;
  result->complete = complete && result->read_all;
  reader->failed = false;
  reader->error = 0;
  result->scanned = complete || scanner.drained ? SCANNED_ALL : scanner.stop_bits;
  result->window = scanner.window;
  result->end_bytes = scanner.end_bytes;
  result->produced = scanner.produced;
  for (int i = 0; i < 7; ++i) {
    result->far_bytes[i] = ZLIB_HEADER_BYTES + scanner.far_bytes[i];
    result->far_produced[i] = scanner.far_produced[i];
  }
  return result->complete;
}

int zlib_measure_join(zlib_measure *measure, int inflated, const zlib_scan_result *scan) {
  assert(scan->read_all && "scan->read_all");
  measure->scan_window = scan->window;
  for (int i = 0; i < 7; ++i) {
    measure->far_bytes[i] = scan->far_bytes[i];
    measure->far_produced[i] = scan->far_produced[i];
  }
  if (!inflated) return 0;
  // As the pass with both: a failure decided by what the scan saw; an end
  // agreed on by both.
  if (measure->failed) return scan_decides(measure, scan->scanned);
  return scan->complete &&
         scan->end_bytes + ZLIB_HEADER_BYTES + ZLIB_TRAILER_BYTES == measure->stream_bytes &&
         scan->produced == measure->output_bytes;
}

} // namespace chunkwarden
