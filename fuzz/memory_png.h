// Shared by the fuzz targets: streams over bytes held in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A read stream over size bytes at data; a size of 0 gives an empty stream.
FILE *open_bytes(const uint8_t *data, size_t size);

// The bytes an open_memstream stream left at data (null: none), as a
// string; the buffer is freed.
std::string text_of(char *data, size_t size);
