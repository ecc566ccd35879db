// The check of the image data on a thread of its own, while libpng decodes
// the same data.  The check in line inflates the whole stream before the
// first IDAT chunk is handed out; here the bulk pass runs beside the
// hand-out instead, and the read goes on as if it had run in line:
//
//   - Only where the verdict cannot change what libpng is handed: a stream
//     whose stored header declares deflate with a 32K window, right check
//     bits and no preset dictionary.  A usable stream of that header is
//     never rewritten, and an unusable one stops the file, so the bytes
//     handed out do not depend on the verdict.  With --optimize the header
//     handed out is that of the smallest window every match fits in: the
//     code scanner runs over the whole stream before the hand-out, while
//     the thread already inflates, and only a stream it finds complete
//     goes on beside the decode, with the header the verdict of a usable
//     stream then gives (settling holds it to that).  A stream it finds
//     incomplete is checked there and then, from the two passes.
//   - The gate: an IDAT chunk gets its length (which libpng sees before its
//     bytes) only once the check has inflated at least every byte up to
//     that chunk's end without meeting the stream's end, so the cut of the
//     IDAT list at the stream's end cannot change under a chunk handed out.
//     Otherwise the hand-out waits for the verdict; and once the check is
//     over, the next chunk takes the verdict in, so that a stream that
//     fails stops the file before libpng decodes on towards the failure.
//   - Settling: before any stop, any libpng warning that is printed, a
//     failed write of the copy and the end of the image data, the verdict
//     is brought in and applied as the check in line applies it, with the
//     counts and error numbers that check saw, and then the read goes on.
//
// The thread reads with pread from a descriptor of its own (a dup of the
// input's), never calls stop, and returns a failed read to the main
// thread, which stops as the check in line would have.  Without a free
// CPU, for data too small to gain, and with a copy being written where
// stdio cannot take its bytes back (io/byteio.h), the check stays in line.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <pthread.h>

#include "ground/file.h"
#include "zcheck/bulk.h"
#include "zcheck/zlib_record.h"

namespace chunkwarden {

struct concurrent_check {
  bool started;  // a check was started for this file's image data
  bool joined;   // its thread has been joined (or it ran in line)
  pthread_t thread;
  // Under `lock`: the thread's progress, and whether the main thread waits
  // on `moved` for it.
  pthread_mutex_t lock;
  pthread_cond_t moved;
  uint64_t taken; // stream bytes inflated without meeting the stream's end
  bool done;      // the pass is over: valid, measure and reader are final
  bool waiting;
  // The thread's own until done.
  struct zlib zlib;
  zlib_measure measure;
  bulk_reader reader;
  int valid; // zlib_measure_stream_at's result
  // The main thread's.
  int fd;          // the thread's descriptor, -1 when none was made
  fpos_t start;    // the stream's first byte, for a check in line after all
  uint64_t handed; // stream bytes in the IDAT chunks given a length so far
  // The copy's length before the first IDAT chunk: a verdict that stops
  // the file takes back what the copy got after it, which the check in
  // line would never have written.
  int64_t copy_before;
  // With --optimize (the pass's reader then inflates only): the scan made
  // before the hand-out, and the header it says the verdict gives (handed
  // out from the first byte on).  A scan that read the whole stream and
  // found it incomplete is kept for the check in line (`kept`), which then
  // inflates alone.
  bool kept;
  zlib_scan_result scan;
  uint8_t header[2];
  int32_t rewrite_length; // 2: header replaces the stored two; 0: they stand
  // What the check in line saw of the file when it ran: the state before
  // the first IDAT chunk is handed out.
  file_counts counts;
  int32_t read_errno;
  int32_t write_errno;
  file_state state;
};
static_assert(std::is_trivially_destructible_v<concurrent_check>);

void concurrent_check_init(concurrent_check *cc);
// Joins a thread still running and ends what it holds; f's record is the
// one it ran for.
void concurrent_check_end(concurrent_check *cc, file *f);

// Called with the whole IDAT list recorded and the input at the first
// IDAT data: true when the check of the image data now runs beside the
// read, and its verdict comes in when the read settles (f->unwind.settle),
// or has already been applied (no settle then); false when it is for the
// caller to check in line.
bool concurrent_check_start(file *f);
// After a start that said false: the code scanner's pass over the image
// data that it made and kept for the check in line, or null.
const zlib_scan_result *concurrent_kept_scan(const file *f);
// The length of the next IDAT chunk to hand out (rechunk_length), once
// the gate lets it out.
uint32_t IDAT_handout_length(file *f);

} // namespace chunkwarden
