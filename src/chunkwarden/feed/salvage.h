// --salvage: a file whose image data cannot be read whole is read a second
// time, its image data handed to libpng as far as the file holds it, and
// the rows libpng decodes written, with a fill for the rows it cannot, as a
// new PNG made by libpng's writer: the one output whose image data is not
// the input's own bytes.  How much was saved is said on the messages (and
// with --json as a record of kind "salvage").
#pragma once

namespace chunkwarden {

struct control;

// After the first read of the file in `c`: nothing unless --salvage is set
// and that read stopped.  The file's status stays that of the first read;
// a copy written adds the finding salvaged, or salvaged-unverified when
// some of its rows nothing checks.
void salvage_png(control *c);

} // namespace chunkwarden
