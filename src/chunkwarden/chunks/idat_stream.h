// The IDAT stream's list and its walk, and the zlib check's verdict on it:
// what the run's reader and the check beside the decode both use.
#pragma once
#include <cstdint>

#include "ground/idat_record.h"

namespace chunkwarden {

struct file;
struct zlib_verdict;

// Appends an entry of `length` bytes to the stream's list; stops when
// memory runs out.
void record_length(IDAT *idat, uint32_t length);
// Length of the next IDAT chunk to hand out.
uint32_t rechunk_length(IDAT *idat);
// Puts the hand-out at the first entry of the stream, before its data.
void IDAT_start_cursor(IDAT *idat);
// The zlib check's verdict on the image data applied: the list cut where
// the stream ends, the counts kept; an unusable stream, or one that
// inflates to less than the image needs, stops the file.
void IDAT_verdict_apply(file *f, const zlib_verdict *verdict);
// Moves the IDAT cursor of f over the next input bytes to be re-read, at
// most `wanted` of them and all from one input chunk, and returns how many
// (0 when no input chunk is left).  When the current input chunk is used up
// the cursor passes to the next recorded length, stepping over the 12
// bytes that lie between the data of two IDAT chunks; recorded lengths of 0
// are passed over in the same loop, each with its own 12 bytes.
uint32_t IDAT_take_run(file *f, uint32_t wanted);
// As IDAT_take_run, for a caller that may not stop (a thread of its own):
// 12 bytes that cannot be passed end the runs (0).
uint32_t IDAT_take_run_or_end(file *f, uint32_t wanted);

} // namespace chunkwarden
