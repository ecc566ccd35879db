// The per-file record of a run with --report (one line after the lines of
// each file, whatever the quiet level) or --json (one JSON record).
#pragma once
#include <cstdint>

namespace chunkwarden {

struct global;

// "FILE <status> <findings> <name>": the status bits of this file alone as
// two hex digits, the findings as comma-separated words ("ok" for none),
// and the name last, as given, so that one with spaces stays whole.
// With --json: {"file", "status" (a number), "findings" (an array of the
// words, empty for none)}.  Prints nothing unless the run asked for one of
// them.  `found` holds FOUND_* bits.
void report_file(const global *g, const char *file_name, int status, uint32_t found);

} // namespace chunkwarden
