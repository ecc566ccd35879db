// The image data of a salvage read, made again from the file's stream (see
// salvage_stream in ground/salvage_record.h).
#pragma once
#include <cstdint>

namespace chunkwarden {

struct file;
struct salvage_stream;

// Starts the stream at the first IDAT data, where the input stands.  False
// when zlib cannot be set up.
bool salvage_stream_start(file *f);
// The length of the next IDAT chunk to hand out, all of it ready; 0 when
// the stream has been handed out whole.
uint32_t salvage_stream_next(file *f);
// The next `length` bytes of the current chunk (at most what
// salvage_stream_next gave, less what has been taken).
const unsigned char *salvage_stream_take(file *f, uint32_t length);
// Where the input stands for the read: while the image data is handed
// out, where the inflater had read to when it made the bytes handed out
// last (it may have read on since); read_offset elsewhere.
int64_t salvage_read_offset(file *f);
// Once libpng takes no more: the inflater's thread, if it still runs,
// halted and joined, so that the input is the read's own again.
void salvage_stream_halt(file *f);
// Ends zlib's state and the inflater, after the read or after a stop.
void salvage_stream_end(salvage_stream *s);

} // namespace chunkwarden
