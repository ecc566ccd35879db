// What the chunk layer does differently while a file is read again to
// salvage its image (feed/salvage.h): the image data goes to libpng as the
// file has it, and the chunks the copy will carry are noted.
#pragma once
#include <cstdint>

namespace chunkwarden {

struct file;
struct chunk;
struct salvage_state;

// An IDAT chunk of `length` bytes has been read, its CRC matching or not.
void salvage_note_IDAT(file *f, uint32_t length, bool crc_matches);
// Where in the stream the bytes end that the chunk CRCs check: the start of
// the first IDAT chunk whose CRC failed, or else of the one that has no
// whole CRC; -1 when every byte is checked.
int64_t salvage_boundary(const salvage_state *s);
// The chunk just kept for libpng, noted when it is an ancillary chunk
// before the image data that the copy carries (not the animation's).
void salvage_keep_chunk(file *f, const chunk *c);

} // namespace chunkwarden
