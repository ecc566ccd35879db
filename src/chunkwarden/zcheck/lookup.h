// Runs decided by the bulk check's results: the same contract, results,
// counts and chunk bookkeeping as the one-byte inflate step, without
// reading or inflating anything.
#pragma once
#include <cstdint>

namespace chunkwarden {

struct zlib;

// Passes the next nbytes of the stream; ZLIB_* result.
int zlib_lookup(zlib *zlib, uint32_t nbytes);

} // namespace chunkwarden
