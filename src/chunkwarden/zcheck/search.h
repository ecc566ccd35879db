// The window search over one zlib stream.
#pragma once
#include <cstdint>
#include <cstdio>

#include "arith/uarb.h"
#include "zcheck/verdict.h"

namespace chunkwarden {

struct file;
struct zlib;
struct zlib_scan_result;

// Checks the stream at `offset` in the data of f's current chunk (the image
// data when f->feed.idat is set) and says whether it is usable, with which
// header and counts, and where it ends.  Leaves the chunk record and the
// IDAT list as they are.  `scanned` (or null): the code scanner's pass
// over the same stream, made before (zlib_scan_alone), which the check then
// does not make again.
zlib_verdict zlib_check(file *f, uint32_t offset, const zlib_scan_result *scanned);
// The runs of the window search on a record zlib_init has set up, the file
// at the stream's first byte (`start`) unless the record's measure makes
// every run a look-up: the verdict, with the record ended.
zlib_verdict zlib_search(zlib *zlib, const fpos_t *start);
// Ends the check on the record: its verdict, with whether the stream is
// usable.
zlib_verdict zlib_verdict_end(zlib *zlib, bool usable);
int zlib_run(zlib *zlib);
int max_window_bits(uarb_c size, int digits);

} // namespace chunkwarden
