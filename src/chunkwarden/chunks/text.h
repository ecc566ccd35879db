// The chunks whose data holds a zlib stream after a header of their own.
#pragma once
struct file;

// 1 when f's current zTXt or iCCP chunk (keyword, NUL, method, stream) or
// iTXt chunk (a compressed one; an uncompressed one always) is usable.
int process_zTXt_iCCP(file *f);
int process_iTXt(file *f);
