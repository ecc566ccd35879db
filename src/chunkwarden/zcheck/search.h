// The window search over one zlib stream.
#pragma once
#include <cstdint>

#include "arith/uarb.h"

struct file;
struct zlib;

// 1 when the stream of f's current chunk (the image data when f->idat is
// set) is usable, possibly with a header rewrite and shortened length.
int zlib_check(file *f, uint32_t offset);
int zlib_run(zlib *zlib);
int max_window_bits(uarb_c size, int digits);
