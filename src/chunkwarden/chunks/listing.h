// --list: the note the chunk reader keeps of each chunk it reads, and the
// CHUNK line written from it once the chunk's fate is known.
#pragma once
#include <cstdint>

namespace chunkwarden {

struct file;

// Where the reader starts the chunk whose header is in the window, at its
// data: its offset is taken when a line or a message will need it, and
// under --list a note is begun.
void note_chunk_start(file *f);
// The IEND chunk of our own that ends a stream whose input ended, in the
// window: its note stands where the input ended.
void note_IEND_supplied(file *f);
// The chunk has been read with the length in the window: whether its CRC
// matched ("ok", "bad"), unless the file held no whole CRC ("cut").
void note_chunk_read(file *f, bool crc_matches);
// The file ends before the chunk's CRC is whole.
void note_crc_cut(file *f);
// The chunk, of type `type`, is left out of the copy; `why` is one word.  Its repair
// record (with --errors) and, under --list, its note say so.
void note_dropped(file *f, uint32_t type, const char *why);
// Writes the line of the chunk noted, if one is owed: with `fate` when it
// is given, else kept or dropped as noted.  Never stops, so that the
// clean-up of a stop may call it ("stopped").
void note_chunk_write(file *f, const char *fate);

} // namespace chunkwarden
