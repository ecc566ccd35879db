// The one-byte inflate step with zlib header repair.
#pragma once
#include <cstdint>

#include <zlib.h>

namespace chunkwarden {

struct zlib;

// Offers one byte to inflate as a run of the one-byte step does: first
// with no room for output, then draining it one output byte per call.
// ZLIB_OK when inflate has used the byte and wants the next one; otherwise
// the result that ends the run, with *unexpected set for a ZLIB_FATAL that
// zlib should never give.  *rc is inflate's last return code, *produced
// the bytes it put out.
int inflate_byte(z_stream *z, Bytef *byte, int *rc, uint32_t *produced, bool *unexpected);

// Feeds the next nbytes of the stream from the input; ZLIB_* result.
int zlib_advance(zlib *zlib, uint32_t nbytes);

// FLG with its check bits recomputed for CMF: FLEVEL and FDICT kept, FCHECK
// chosen in 1..31 so that CMF * 256 + FLG is a multiple of 31.
int zlib_proper_flg(int cmf, int flg);
// Header handling of one stream byte in a run (state 0: CMF, 1: FLG):
// records the stored window, rewrites the header for the window under
// trial and notes wrong check bits.  Returns the byte inflate is to see.
int zlib_header_byte(zlib *zlib, int byte);
// Bookkeeping of a run that reached the end of the stream after in_bytes
// of the nbytes passed in this call: a run with a smaller window than any
// before puts its counts and header in the record's verdict.
void zlib_stream_ended(zlib *zlib, uint32_t in_bytes, uint32_t nbytes);

} // namespace chunkwarden
