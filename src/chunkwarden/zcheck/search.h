// The window search over one zlib stream.
#pragma once
#include <cstdint>

#include "arith/uarb.h"
#include "zcheck/verdict.h"

struct file;
struct zlib;

// Checks the stream at `offset` in the data of f's current chunk (the image
// data when f->feed.idat is set) and says whether it is usable, with which
// header and counts, and where it ends.  Leaves the chunk record and the
// IDAT list as they are.
zlib_verdict zlib_check(file *f, uint32_t offset);
int zlib_run(zlib *zlib);
int max_window_bits(uarb_c size, int digits);
