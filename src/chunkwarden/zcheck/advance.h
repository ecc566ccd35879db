// The one-byte inflate step with zlib header repair.
#pragma once
#include <cstdint>

struct zlib;

// Feeds the next nbytes of the stream from the input; ZLIB_* result.
int zlib_advance(zlib *zlib, uint32_t nbytes);
