// Shared by the fuzz targets: streams over bytes held in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// A read stream over size bytes at data; a size of 0 gives an empty stream.
FILE *open_bytes(const uint8_t *data, size_t size);
