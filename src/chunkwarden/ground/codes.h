// Status bits of a file (ORed into the exit code) and the kinds of stop.
#pragma once

namespace chunkwarden {

// Status bits, the OR of which over every file is the exit code.
constexpr int TOO_FAR_BACK = 0x01;     // a stream had the too-far-back fault
constexpr int CRC_ERROR = 0x02;        // a chunk CRC did not match
constexpr int BAD_LENGTH = 0x04;       // a chunk length was wrong
constexpr int TRUNCATED = 0x08;        // the input ended early
constexpr int FILE_ERROR = 0x10;       // the file could not be read
constexpr int WRITE_ERROR = 0x20;      // the output could not be written
constexpr int UNEXPECTED_ERROR = 0x40; // an internal or impossible condition

// The exit code of a run in which some file had a finding that --fail-on
// names and none had a bit of 0x10 or more: above any status mask (0..127)
// and any signal's 128 + n, below the 255 of a bad command line.
constexpr int exit_failed_on = 200;

// What a file's FILE line reports beyond its status bits: repairs and
// changes that set no bit of their own.
constexpr unsigned FOUND_CHECK_BITS = 0x01; // a zlib header had wrong FCHECK bits
constexpr unsigned FOUND_OPTIMIZED = 0x02;  // a smaller window was found for a stream
constexpr unsigned FOUND_DROPPED = 0x04;    // a chunk was left out of the copy
constexpr unsigned FOUND_TRIMMED = 0x08;    // bytes after a stream or after IEND left out
// --salvage: the copy holds the rows that could be decoded and a fill for
// the rest; unverified when some of them nothing checks (a chunk CRC failed
// before the failure, or the stream decodes and fails its check).
constexpr unsigned FOUND_SALVAGED = 0x10;
constexpr unsigned FOUND_SALVAGED_UNVERIFIED = 0x20;
// --correct: bytes changed in the input were given back their values,
// proven by the chunk CRCs and the checks inside the chunks.  Without it:
// a failed CRC has an explanation that --correct would try.
constexpr unsigned FOUND_CORRECTED = 0x40;
constexpr unsigned FOUND_CORRECTABLE = 0x80;

// Stop kinds: the cause passed to stop() and emit_error(), and the value
// the stop carries to the jump point (0 there means no stop).
enum stop_kind : int {
  WARNINGS = 1,
  LIBPNG = 2,
  ZLIB = 3,
  INVALID = 4,
  READ = 5,
  WRITE = 6,
  UNEXPECTED = 7,
};

} // namespace chunkwarden
