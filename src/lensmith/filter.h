// The filter itself, from one stream to another; lensmith runs it from
// standard input to standard output.
#pragma once
#include <cstdio>

// Copies the PNG stream `from` to `to`, repairing iTXt lengths, up to the
// end of IEND or of the input.  Returns 0, or the error number of the first
// write to `to` that failed (the flush at the end included).
int lensmith_filter(FILE *from, FILE *to);
