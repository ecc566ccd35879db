// The animation chunks: the sequence numbers that fcTL and fdAT share.
#pragma once

struct file;

// Checks the sequence number at the start of f's current fcTL or fdAT
// chunk against the one expected after the chunks read before it.  A gap,
// a repeat or a chunk too short to hold a number is reported with the
// errors option; nothing is renumbered and the chunk is kept as it came.
void check_sequence(file *f);
