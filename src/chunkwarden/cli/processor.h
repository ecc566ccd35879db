// What the argument loop hands each file name to, serially or in a worker.
#pragma once
#include "ground/global.h"

// Processes one file with the options now in force; out_name may be null.
using file_processor = void (*)(global *g, const char *file_name, const char *out_name);
