// Shared by the fuzz targets: streams held in memory, and a libpng decode
// of a whole PNG stream in memory (every row of every pass, then the end).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// A read stream over size bytes at data; a size of 0 gives an empty stream.
FILE *open_bytes(const uint8_t *data, size_t size);

// True when libpng reads the stream from the signature to IEND.
bool libpng_reads(const uint8_t *data, size_t size);
