// The animation chunks: the sequence numbers that fcTL and fdAT share.
#pragma once

namespace chunkwarden {

struct file;

// f's current chunk is an acTL chunk: true when the input ends inside the
// animation it announces, which is then left out, this chunk and every
// fcTL and fdAT chunk after it (f->animation.cut_short).  The static image
// may be whole, but an animation with fewer frames than acTL announces is
// not a valid one.  Decided at the first acTL chunk by a walk over the
// chunk headers after it by their length fields, read at their offsets;
// the animation counts as cut short only when that walk meets the end of
// the input before IEND, inside an fcTL or fdAT chunk or before the fcTL
// of every frame, and the file does not end with an IEND chunk either.  A walk that
// meets a header it cannot take (a wrong length) keeps the animation, for
// the reader to repair.  Leaves the input at the next chunk's data.
bool animation_cut_short(file *f);

// Checks the sequence number at the start of f's current fcTL or fdAT
// chunk against the one expected after the chunks read before it.  A gap,
// a repeat or a chunk too short to hold a number is reported with the
// errors option; nothing is renumbered and the chunk is kept as it came.
void check_sequence(file *f);

// f's current chunk is the first fdAT chunk of a frame: checks the frame's
// zlib stream, the data after the sequence number of this chunk and of the
// fdAT chunks that follow it, as the image data is checked.  The summary
// line is the frame's; a header that the check rewrites goes into this
// chunk's data, whose CRC is then that of the bytes handed out.  A stream
// that no window decodes is kept as it came.
void check_frame(file *f);
// f's current chunk is a later fdAT chunk of the frame last checked: takes
// what it holds of a header rewrite that the first chunk had no room for.
void continue_frame(file *f);

} // namespace chunkwarden
