// The threads that work beside a file's read (the check of its image data,
// the salvage read's inflater, the workers of a salvaged copy): started
// with every signal blocked, so that a signal is always the main thread's
// to handle, where the outputs staged know how to take it (io/stage.h).
#pragma once
#include <cstddef>

#include <pthread.h>

namespace chunkwarden {

// Starts `run(context)` on a thread with a stack of `stack_bytes`; false
// when it cannot be had (the work is then the caller's, in line).
bool start_thread(pthread_t *thread, size_t stack_bytes, void *(*run)(void *), void *context);

} // namespace chunkwarden
