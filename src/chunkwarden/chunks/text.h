// The chunks whose data holds a zlib stream after a header of their own.
#pragma once

namespace chunkwarden {
struct file;

// True when f's current zTXt or iCCP chunk (keyword, NUL, method, stream) or
// iTXt chunk (a compressed one; an uncompressed one always) is usable.
bool process_zTXt_iCCP(file *f);
bool process_iTXt(file *f);

} // namespace chunkwarden
