// --correct: the input held in memory and given back the bytes that a
// transfer or the years changed, before the read starts, so that every
// reader of those bytes (the hand-out, the zlib checks, the listing,
// salvage) sees the corrected stream.
#pragma once

namespace chunkwarden {

struct file;

// Undoes a text-mode transfer the signature shows, corrects the chunks
// whose CRC proves an error (correct/correct.h), reports each change as a
// repair record, and makes the input read the corrected copy.  Nothing
// happens without --correct or --salvage, or when the input cannot be
// held.  No stop can come from here: it runs before the jump point is set.
void correct_input(file *f);

} // namespace chunkwarden
