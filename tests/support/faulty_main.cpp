// chunkwarden with an input opener that fails on purpose, chosen by the
// file name, for the tests of what a fault costs:
//   - a name that ends in "crash.png" kills its own process, as a fault in
//     the checker would (a worker that dies while it holds a file);
//   - a name that holds ".eio-N." (N decimal) is read through a stream
//     whose reads fail with EIO from offset N on (a bad sector);
//   - a name that holds ".eio-again." reads well until the input has been
//     read to its end once; every read after that, as the comparison of a
//     copy in place makes, fails with EIO.
// Built with CHUNKWARDEN_FORCE_CONCURRENT, it also checks the image data
// of every file it can on a second thread (run_hooks::force_concurrent),
// and that thread reads through the same faults: a ".eio-N." input fails
// there from offset N on too, and a ".eio-second-N." input fails there
// alone, from offset N on (as a sector might fail between two reads).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>

#include "cli/run.h"
#include "ground/file.h"
#include "io/byteio.h"
#include "io/file.h"
#include "io/stage.h"

using namespace chunkwarden;

namespace {

struct failing_input {
  FILE *stream; // the stream made over it
  FILE *real;
  off_t at;        // the offset of the next byte read
  off_t fail_from; // reads from here on fail; -1: never
  bool fail_again; // fail once the input has been read to its end
  bool ended;      // a read has met the end of the input
  // Where the second thread's reads start to fail: fail_from as opened,
  // never changed, so that the two threads share nothing that moves.
  off_t thread_fail_from;
};

// The faulty inputs open now, for the second thread's reads.
constexpr size_t open_max = 16;
failing_input *open_inputs[open_max];

failing_input *find_input(FILE *stream) {
  for (failing_input *in : open_inputs)
    if (in != nullptr && in->stream == stream) return in;
  return nullptr;
}

// The second thread's read: pread on the real file, failing from
// thread_fail_from on as failing_read does.
[[maybe_unused]] ssize_t failing_read_at(void *, const file *f, void *buffer, size_t size, int64_t offset) {
  const failing_input *in = find_input(f->in);
  if (in == nullptr) return pread(input_descriptor(f), buffer, size, offset);
  if (in->thread_fail_from >= 0 && offset + off_t(size) > in->thread_fail_from) {
    if (offset >= in->thread_fail_from) {
      errno = EIO;
      return -1;
    }
    size = size_t(in->thread_fail_from - offset);
  }
  return pread(fileno(in->real), buffer, size, offset);
}

ssize_t failing_read(void *cookie, char *buffer, size_t size) {
  failing_input *in = static_cast<failing_input *>(cookie);
  if (in->fail_again && in->ended) in->fail_from = 0;
  if (in->fail_from >= 0 && in->at + off_t(size) > in->fail_from) {
    if (in->at >= in->fail_from) {
      errno = EIO;
      return -1;
    }
    size = size_t(in->fail_from - in->at); // the bytes before the bad one
  }
  const size_t got = fread(buffer, 1, size, in->real);
  in->at += off_t(got);
  in->ended = in->ended || got == 0;
  return ssize_t(got);
}

int failing_seek(void *cookie, off64_t *offset, int whence) {
  failing_input *in = static_cast<failing_input *>(cookie);
  if (fseeko(in->real, *offset, whence) != 0) return -1;
  in->at = ftello(in->real);
  *offset = in->at;
  return 0;
}

int failing_close(void *cookie) {
  failing_input *in = static_cast<failing_input *>(cookie);
  for (failing_input *&slot : open_inputs)
    if (slot == in) slot = nullptr;
  const int result = fclose(in->real);
  free(in);
  return result;
}

FILE *open_faulty(file *f) {
  const char *name = f->file_name;
  const char *tail = "crash.png";
  const size_t length = strlen(name), tail_length = strlen(tail);
  if (length >= tail_length && strcmp(name + length - tail_length, tail) == 0) raise(SIGKILL);

  // Every other name is opened as the program opens it.
  const char *eio = strstr(name, ".eio-");
  if (eio == nullptr) return default_open_input(f);
  FILE *real = fopen(name, "rb");
  if (real == nullptr) return nullptr;
  failing_input *in = static_cast<failing_input *>(malloc(sizeof *in));
  if (in == nullptr) return real;
  in->real = real;
  in->at = 0;
  in->ended = false;
  in->fail_again = strncmp(eio, ".eio-again.", 11) == 0;
  const bool second = strncmp(eio, ".eio-second-", 12) == 0;
  const off_t from = off_t(strtoll(eio + (second ? 12 : 5), nullptr, 10));
  in->fail_from = in->fail_again || second ? -1 : from;
  in->thread_fail_from = in->fail_again ? -1 : from;
  in->stream = nullptr;
  const cookie_io_functions_t functions = {failing_read, nullptr, failing_seek, failing_close};
  FILE *stream = fopencookie(in, "rb", functions);
  if (stream == nullptr) {
    failing_close(in);
    return nullptr;
  }
  in->stream = stream;
  for (failing_input *&slot : open_inputs)
    if (slot == nullptr) {
      slot = in;
      break;
    }
  return stream;
}

} // namespace

int main(int argc, char **argv) {
  run_hooks hooks{};
  hooks.open.input = open_faulty;
#ifdef CHUNKWARDEN_FORCE_CONCURRENT
  hooks.force_concurrent = true;
  hooks.input_read_at = failing_read_at;
#endif
  return run_program(argc, argv, &hooks);
}
