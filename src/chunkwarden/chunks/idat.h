// The IDAT stream: checking the run of IDAT chunks as one zlib stream and
// re-cutting the image data.
#pragma once
#include <cstdint>

#include "ground/idat_record.h"

struct file;

// false: the next chunk is IDAT too; true: the stream is verified and ready.
bool process_IDAT(file *f);
// Appends an entry of `length` bytes to the stream's list; stops when
// memory runs out.
void record_length(IDAT *idat, uint32_t length);
// Length of the next IDAT chunk to hand out.
uint32_t rechunk_length(IDAT *idat);
