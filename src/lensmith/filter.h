// The filter itself, from one stream to another; lensmith runs it from
// standard input to standard output.
#pragma once
#include <cstdio>

namespace lensmith {

// How a run ended: 0 in each when all went well.
struct filter_result {
  int read_error;  // errno of the read of `from` that failed
  int write_error; // errno of the first write to `to` that failed, the flush included
  // The stream does not start with the PNG signature (or ends before its
  // eight bytes are in): it went through the same walk all the same.
  bool not_png;
};

// Copies the PNG stream `from` to `to`, repairing iTXt lengths, up to the
// end of IEND or of the input.  A read error ends the copy as the end of
// the input would, and is reported in the result, never taken for an end.
// With a `trace` stream, each repair gets one line there: the offset of
// the chunk in the stream, its stated and its found length.
filter_result lensmith_filter(FILE *from, FILE *to, FILE *trace = nullptr);

} // namespace lensmith
