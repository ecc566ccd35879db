// The bulk check of one zlib stream: inflate over large buffers with the
// header declaring a 32K window, and the code scanner over the same bytes.
// Its results decide every window trial of the search without inflating
// again (zcheck/lookup.h).
#pragma once
#include <cstdint>
#include <type_traits>

#include <sys/types.h>

namespace chunkwarden {

struct zlib;

struct zlib_measure {
  // The stream reaches no end: a run with the 32K window fails as `fail`
  // says (and so does every window whose first match beyond it comes
  // later).  Otherwise the stream is plainly valid.
  bool failed;
  uint64_t stream_bytes; // header, deflate data and check value; when
                         // failed, every byte of the stream's data
  uint64_t output_bytes; // bytes the stream inflates to
  // 8..15: the smallest window every match fits in; 0 when the codes were
  // not scanned (the run at the file's own 32K window decides alone).
  int scan_window;
  // For each window 8 + i below scan_window: stream bytes (header included)
  // and bytes produced at the failure of a run with that window.
  uint64_t far_bytes[7];
  uint64_t far_produced[7];
  uint8_t header[2]; // CMF and FLG as stored
  // How a run with the 32K window fails, as the one-byte step sees it.
  struct {
    int result;      // ZLIB_FATAL, ZLIB_TOO_FAR_BACK, or ZLIB_OK: the data ran out
    int rc;          // inflate's last return code
    const char *msg; // and its message
    bool unexpected; // a ZLIB_FATAL that zlib should never give
    // The byte on which the run fails, counted from 1 with the header
    // (one past the last when the data ran out), and whether inflate took
    // it.
    uint64_t at;
    bool taken;
    uint64_t produced; // bytes put out up to the failure
  } fail;
};
static_assert(std::is_trivially_destructible_v<zlib_measure>);

// Reads the stream of the record's chunk (or the image data) from the file,
// which is positioned at its first byte.  1: `measure` describes every run
// of the window search: the stream is plainly valid (a 32K window decodes
// it to its end with the right check value, no preset dictionary), or it
// fails at a point found exactly (`failed`); 0: the one-byte step must
// decide.
// Either way the record's inflate state is as zlib_init left it, and the
// file position is wherever reading stopped.
int zlib_measure_stream(zlib *zlib, zlib_measure *measure);
// The same pass with inflate alone, for a stream the code scanner has
// already been over (zlib_scan_alone): zlib_measure_join puts the two
// together.
int zlib_measure_inflate(zlib *zlib, zlib_measure *measure);

// How a check running beside the file's own read gets the image data: at
// input offsets, from a descriptor of its own, so that the file's stream
// and its position are never touched.  A failed read ends the pass and is
// returned here, never stopped on.
struct bulk_reader {
  int fd;        // read with pread, unless read_at is set
  // In place of pread (a harness's faulty input): pread's contract.
  ssize_t (*read_at)(void *context, void *buffer, size_t length, int64_t offset);
  void *context;
  int64_t start; // the input offset of the stream's first byte
  // Called after every block inflate has taken without meeting the end of
  // the stream, with the stream bytes read so far: none of them is the
  // stream's last.
  void (*progress)(void *context, uint64_t taken);
  void *progress_context;
  // Set when a read failed: its errno, or 0 where the input ended.
  bool failed;
  int error;
  // Inflate alone, without the code scanner: the scan was made first
  // (zlib_scan_alone), and zlib_measure_join puts the two together.
  bool inflate_only;
};
static_assert(std::is_trivially_destructible_v<bulk_reader>);

// zlib_measure_stream over the image data of zlib->idat, read through
// `reader`.  The result means the same, unless reader->failed is set: then
// the pass ended at the failed read and the result is 0.  Reads only the
// IDAT list and the record's own inflate states; safe on a thread of its
// own while nothing else writes them.
int zlib_measure_stream_at(zlib *zlib, zlib_measure *measure, bulk_reader *reader);

struct file;
struct IDAT;
struct chunk;

// What the code scanner alone finds over a stream (see zcheck/scan.h).
struct zlib_scan_result {
  bool complete;       // the deflate data is whole
  // The scan read every byte it asked for, under a header of deflate with
  // at most a 32K window and no preset dictionary: the fields below hold
  // what it found, up to the end of the data when complete, otherwise up
  // to where it stopped.
  bool read_all;
  uint8_t header[2];   // CMF and FLG as stored
  int window;          // the smallest window every match seen fits in
  uint64_t end_bytes;  // deflate bytes up to the last block's end
  uint64_t produced;   // bytes the data decodes to
  uint64_t far_bytes[7];
  uint64_t far_produced[7];
  // The bits of deflate data in which every match has been seen: all of
  // them (~0) when complete or when the data ran out first, else those
  // before the code the scanner could not decode.
  uint64_t scanned;
};
static_assert(std::is_trivially_destructible_v<zlib_scan_result>);

// The scanner alone over the image data of idat, read through `reader`
// (from its start offset): true when the data is a complete deflate stream
// under a deflate header of at most 32K and no preset dictionary, and
// every read came.  A failed read is false, and leaves the reader as it
// was.
bool zlib_scan_alone(file *f, IDAT *idat, chunk *c, bulk_reader *reader, zlib_scan_result *result);
// The measure and result of a pass that inflated alone, joined with the
// scan of the same stream (read_all set): what zlib_measure_stream gives
// when it makes both at once.  A scan that saw more of a failing stream
// than the pass with both would have (it went on past the block inflate
// refused) changes no run: the matches it adds lie after the failure, and
// a window's run meets the failure first either way.
int zlib_measure_join(zlib_measure *measure, int inflated, const zlib_scan_result *scan);

} // namespace chunkwarden
