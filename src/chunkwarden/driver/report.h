// The per-file record of a run with --report: one line after the lines of
// each file, whatever the quiet level.
#pragma once
#include <cstdint>

struct global;

// "FILE <status> <findings> <name>": the status bits of this file alone as
// two hex digits, the findings as comma-separated words ("ok" for none),
// and the name last, as given, so that one with spaces stays whole.
// Prints nothing unless the run asked for it.  `found` holds FOUND_* bits.
void report_file(const global *g, const char *file_name, int status, uint32_t found);
