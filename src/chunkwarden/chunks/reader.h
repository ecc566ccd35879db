// Reading one chunk with its CRC, and the resynchronising search.
#pragma once

namespace chunkwarden {

struct file;

// Reads the chunk whose header is in f's window, vets the next header and
// dispatches (process_chunk), searching with sync_stream when the structure
// does not hold.  Returns once f->feed.chunk is a chunk to pass, or stops.
// Chunks that are dropped or that continue an IDAT run are read in a loop,
// so the stack does not grow with the number of chunks.
void read_chunk(file *f);

// The first chunk is IHDR, its length field not 13, and the input stands
// at its data: true when its stored CRC matches at 13 bytes, and then the
// length is repaired (BAD_LENGTH).  The input is left where it was.
bool IHDR_length_repaired(file *f);

} // namespace chunkwarden
