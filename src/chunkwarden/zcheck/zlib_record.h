// The zlib checker record, its lifecycle and its summary line.
#pragma once
#include <cstdint>
#include <type_traits>

#include <zlib.h>

#include "arith/uarb.h"
#include "zcheck/verdict.h"

namespace chunkwarden {

struct file;
struct chunk;
struct global;
struct IDAT;

// Results of one inflate run.
constexpr int ZLIB_TOO_FAR_BACK = -1;
constexpr int ZLIB_OK = 0;
constexpr int ZLIB_STREAM_END = 1;
constexpr int ZLIB_FATAL = 2;

// Where a run over a stream stands.  zlib_init sets up inflate and the
// first run at ZLIB_CMF; the two header bytes move it to ZLIB_DATA, the end
// of the stream to ZLIB_ENDED; zlib_reset starts the next run at ZLIB_CMF;
// zlib_end (or a stop, through the release hook) ends inflate.  Every state
// from ZLIB_CMF on has an inflate stream, so the order of the values counts.
enum zlib_state : int {
  ZLIB_NO_INFLATE = -1, // inflate not set up, or already ended
  ZLIB_CMF = 0,         // the first header byte comes next
  ZLIB_FLG = 1,         // the second header byte comes next
  ZLIB_DATA = 2,        // deflate data
  ZLIB_ENDED = 3,       // the stream reached its end in this run
};

struct zlib {
  struct IDAT *idat;  // set for the image data
  struct chunk *chunk;
  struct file *file;
  uint32_t rewrite_offset; // offset of CMF in the chunk data
  uarb_digit compressed_bytes[6];
  int compressed_digits;
  uarb_digit uncompressed_bytes[6];
  int uncompressed_digits;
  int file_bits;   // CINFO + 8 as stored; 16 before CMF is read
  int ok_bits;     // smallest window that reached the end; 16: none yet
  bool cksum;      // FCHECK was wrong with the file's own window
  z_stream z;
  uint32_t extra_bytes; // bytes after the end of the stream
  zlib_state state;
  int rc;
  int window_bits; // window declared in this run; 0: the file's own
  uint8_t header[2];
  // Set when the bulk check has measured the stream: runs are then decided
  // from its results (zlib_lookup) instead of inflating again.
  const struct zlib_measure *measure;
  // The bulk check's copy of inflate's state at a point of its pass, from
  // which a failure is replayed; ended by the pass, or by a stop.
  z_stream mark;
  bool mark_live;
  uint64_t run_bytes; // stream bytes the current looked-up run has passed
  zlib_verdict verdict; // built up over the runs; zlib_check returns it
};
static_assert(std::is_trivially_destructible_v<zlib>);

int zlib_init(zlib *zlib, IDAT *idat, chunk *chunk, int window_bits, uint32_t offset);
int zlib_reset(zlib *zlib, int window_bits);
void zlib_end(zlib *zlib);
void zlib_message(zlib *zlib, int unexpected);
const char *zlib_rc(const zlib *zlib);
const char *zlib_flevel(const zlib *zlib);
// Called by stop(): ends the inflate state of a check that the stop
// abandons, so that no path leaks it.
void zlib_abandon(file *f);

} // namespace chunkwarden
