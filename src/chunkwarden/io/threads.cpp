// Threads beside the read (see threads.h).
#include "io/threads.h"

#include <csignal>

namespace chunkwarden {

bool start_thread(pthread_t *thread, size_t stack_bytes, void *(*run)(void *), void *context) {
  // The thread inherits the mask in force when it is made.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  bool running = pthread_attr_init(&attr) == 0;
  if (running) {
    (void)pthread_attr_setstacksize(&attr, stack_bytes);
    running = pthread_create(thread, &attr, run, context) == 0;
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return running;
}

} // namespace chunkwarden
