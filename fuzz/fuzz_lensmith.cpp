// Fuzz target: lensmith's command line and its filter.
//
// The first byte of the input chooses the command line, the rest is the
// stream:
// - bit 0: -v;
// - bit 1: INPUT is a file, in a folder of this process's own (otherwise
//   standard input);
// - bit 2: OUTPUT is a file in that folder (otherwise standard output;
//   INPUT is then "-" when it is standard input);
// - bit 3: reading fails: the next two bytes (big-endian, modulo the length
//   of the rest plus one) give the number of bytes standard input hands
//   out before a read fails with EIO; INPUT is standard input.
// Standard input, output and error are streams in memory (the FILE
// variables point at them for the length of the run).
//
// The filter on its own, on the stream in memory: the output is never
// longer than the input and is the input, byte for byte at the same
// positions, up to where the filter stops, except in the length fields of
// iTXt chunks.
//
// The command line must write what the filter alone writes for the bytes
// it could read, the same trace lines with -v, and exit 0; when a read
// failed, the same output (a read error ends the copy as the end of the
// input would), then "lensmith: read error: Input/output error" and exit 1.
// The read failed when the filter, run on the bytes before the failure
// alone, asked for more.  Nothing else is left in the folder.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include "command_line.h"
#include "filter.h"
#include "memory_png.h"
#include "private_folder.h"
#include "run.h"

using namespace lensmith;

namespace {

uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// True when every byte where `out` differs from `in` lies in the length
// field of an iTXt chunk, walking the chunks of `out` after the signature.
bool differs_only_in_iTXt_lengths(const uint8_t *in, const uint8_t *out, size_t size) {
  size_t at = 0;
  uint64_t chunk = 8; // where the next chunk header starts
  while (at < size) {
    if (at == chunk && at + 8 <= size) {
      const bool is_iTXt = memcmp(out + at + 4, "iTXt", 4) == 0;
      if (!is_iTXt && memcmp(in + at, out + at, 4) != 0) return false;
      chunk += 12 + uint64_t(be32(out + at));
      at += 4;
      continue;
    }
    if (in[at] != out[at]) return false;
    ++at;
  }
  return true;
}

// A read stream over bytes in memory whose read fails with EIO at
// `fail_at` (when at most the size), and which notes whether a read was
// asked for at the end of its bytes.
struct failing_bytes {
  const uint8_t *data;
  size_t size;
  size_t fail_at; // SIZE_MAX: never
  size_t at;
  bool asked_at_end;
};

ssize_t read_failing(void *cookie, char *buffer, size_t size) {
  failing_bytes *f = static_cast<failing_bytes *>(cookie);
  if (f->at == f->fail_at) {
    errno = EIO;
    return -1;
  }
  const size_t end = f->fail_at < f->size ? f->fail_at : f->size;
  if (f->at == end) f->asked_at_end = true;
  const size_t n = end - f->at < size ? end - f->at : size;
  memcpy(buffer, f->data + f->at, n);
  f->at += n;
  return ssize_t(n);
}

FILE *open_failing(failing_bytes *f) {
  cookie_io_functions_t io{};
  io.read = read_failing;
  FILE *s = fopencookie(f, "rb", io);
  if (s == nullptr) abort();
  return s;
}

// What one run wrote.
struct written {
  std::string out, trace;
  int code;
  bool no_output_file = false; // a named output was left absent
  std::string input_name;       // as lensmith names its input in a message
};

// The filter alone on `f`, with a trace.
written filter_alone(failing_bytes *f, filter_result *r) {
  FILE *in = open_failing(f);
  char *out_data = nullptr, *trace_data = nullptr;
  size_t out_size = 0, trace_size = 0;
  FILE *out = open_memstream(&out_data, &out_size);
  FILE *trace = open_memstream(&trace_data, &trace_size);
  if (out == nullptr || trace == nullptr) abort();
  *r = lensmith_filter(in, out, trace);
  fclose(in);
  fclose(out);
  fclose(trace);
  return {text_of(out_data, out_size), text_of(trace_data, trace_size), 0, false, ""};
}

// The folder for INPUT and OUTPUT files: emptied after every run.
const std::string &the_folder() { return private_folder("fuzz-lensmith"); }

size_t entries_in_folder() {
  size_t n = 0;
  if (DIR *d = opendir(the_folder().c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(d);
  }
  return n;
}

// The command line with standard input `in`, standard output and error
// caught in memory, and the files the choice byte asks for.
written run_command_line(uint8_t choice, failing_bytes *in) {
  const bool verbose = (choice & 1) != 0, fails = (choice & 8) != 0;
  const bool input_file = (choice & 2) != 0 && !fails, output_file = (choice & 4) != 0;
  const std::string input = input_file ? the_folder() + "/in.png" : "-";
  written w;
  w.input_name = input_file ? input : "standard input";
  const std::string output = output_file ? the_folder() + "/out.png" : "";
  if (input_file) fx::write_file(input, fx::bytes(in->data, in->data + in->size));

  const char *argv[5];
  int argc = 0;
  argv[argc++] = "lensmith";
  if (verbose) argv[argc++] = "-v";
  if (input_file || output_file) argv[argc++] = input.c_str();
  if (output_file) argv[argc++] = output.c_str();
  argv[argc] = nullptr;

  char *out_data = nullptr, *err_data = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE *from = open_failing(in);
  FILE *out = open_memstream(&out_data, &out_size);
  FILE *err = open_memstream(&err_data, &err_size);
  if (out == nullptr || err == nullptr) abort();
  w.code = lensmith_run(argc, const_cast<char **>(argv), lensmith_streams{from, out, err});
  fclose(from);
  fclose(out);
  fclose(err);
  w.out = text_of(out_data, out_size);
  w.trace = text_of(err_data, err_size);
  if (output_file) {
    if (!w.out.empty()) abort(); // a copy on standard output as well
    // A named output is whole or absent: a run that fails leaves none.
    w.no_output_file = !fx::file_exists(output);
    if (w.no_output_file != (w.code != 0)) abort();
    if (!w.no_output_file) {
      const fx::bytes b = fx::read_file(output);
      w.out.assign(b.begin(), b.end());
    }
  }
  if (input_file || output_file) {
    // No temporary file is left.
    if (entries_in_folder() != size_t(input_file) + size_t(output_file && !w.no_output_file)) abort();
    empty_folder(the_folder(), false);
  }
  return w;
}

} // namespace

// The entry point libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  ++data;
  --size;
  size_t fail_at = SIZE_MAX;
  if ((choice & 8) != 0) {
    if (size < 2) return 0;
    fail_at = ((size_t(data[0]) << 8) | data[1]) % (size - 2 + 1);
    data += 2;
    size -= 2;
  }

  // The filter alone on the bytes the command line can read.
  const size_t readable = fail_at < size ? fail_at : size;
  failing_bytes alone{data, readable, SIZE_MAX, 0, false};
  filter_result r;
  const written expected = filter_alone(&alone, &r);
  if (r.read_error != 0 || r.write_error != 0) abort();
  // A stream without PNG's signature is said to be one, when it is read
  // without an error.
  const bool not_png = r.not_png;
  if (expected.out.size() > readable) abort();
  if (!differs_only_in_iTXt_lengths(data, reinterpret_cast<const uint8_t *>(expected.out.data()),
                                    expected.out.size()))
    abort();
  const bool read_fails = fail_at <= size && alone.asked_at_end;

  // The filter alone on the failing stream: the same bytes, and the error.
  if (fail_at != SIZE_MAX) {
    failing_bytes failing{data, size, fail_at, 0, false};
    const written w = filter_alone(&failing, &r);
    if (w.out != expected.out || w.trace != expected.trace) abort();
    if (r.read_error != (read_fails ? EIO : 0) || r.write_error != 0) abort();
  }

  failing_bytes in{data, size, fail_at, 0, false};
  const written got = run_command_line(choice, &in);
  std::string err = (choice & 1) != 0 ? expected.trace : "";
  if (not_png && !read_fails)
    err += "lensmith: " + std::string(got.input_name) +
           ": no PNG signature: not a PNG stream, or a damaged one\n";
  if (read_fails) err += "lensmith: read error: " + std::string(strerror(EIO)) + "\n";
  // What a failed run leaves at a named output is nothing at all.
  const std::string out = got.no_output_file ? std::string() : expected.out;
  if (got.code != (read_fails ? 1 : 0) || got.out != out || got.trace != err) {
    fprintf(stderr, "lensmith exits with %d; standard error:\n%s\nexpected:\n%s\n", got.code,
            got.trace.c_str(), err.c_str());
    abort();
  }
  return 0;
}
