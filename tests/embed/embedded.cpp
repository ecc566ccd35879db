#include "embedded.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "run.h"

#include "cli/run.h"
#include "feed/control.h"
#include "feed/correct_input.h"
#include "feed/read_png.h"
#include "feed/salvage.h"
#include "ground/codes.h"
#include "ground/file.h"

namespace embedded {

namespace {

// The lines and the messages of a run, each caught in a stream in memory.
struct caught {
  char *lines_data = nullptr;
  size_t lines_size = 0;
  char *messages_data = nullptr;
  size_t messages_size = 0;
  output_sink sink{open_memstream(&lines_data, &lines_size),
                   open_memstream(&messages_data, &messages_size)};

  // The streams closed, and what they caught.
  void end(outcome *o) {
    std::fclose(sink.lines);
    std::fclose(sink.messages);
    o->lines.assign(lines_data, lines_size);
    o->messages.assign(messages_data, messages_size);
    std::free(lines_data);
    std::free(messages_data);
  }
};

// Room for a copy written to a stream of fixed size: far more than any
// fixture's.
constexpr size_t fixed_copy_room = 8 << 20;

// What the harness hands the hooks: the inputs by name, whether they are
// given to the record to own, and the copy in memory.
struct harness {
  harness(const std::map<std::string, bytes> *in, bool own, copy_sink to)
      : inputs(in), owned(own), sink(to) {}
  const std::map<std::string, bytes> *inputs;
  bool owned;
  copy_sink sink;
  char *stream_data = nullptr;
  size_t stream_size = 0;
  std::vector<uint8_t> fixed;
  bool kept = false;
  bytes copy;
};

harness *harness_of(const global *g) { return static_cast<harness *>(g->hooks.context); }

FILE *open_copy_in_memory(file *f) {
  harness *h = harness_of(f->global);
  h->kept = false;
  h->copy.clear();
  if (h->sink == copy_sink::memstream) return open_memstream(&h->stream_data, &h->stream_size);
  h->fixed.assign(fixed_copy_room, 0);
  return fmemopen(h->fixed.data(), h->fixed.size(), "w+b");
}

// The copy kept is what was written from the stream's start to where the
// writes end: open_memstream's size, fmemopen's position.
int close_copy_in_memory(file *f, bool keep) {
  harness *h = harness_of(f->global);
  const off_t end = ftello(f->out);
  const int error = std::fclose(f->out) != 0 ? EIO : 0;
  if (keep && error == 0) {
    h->kept = true;
    if (h->sink == copy_sink::memstream)
      h->copy.assign(h->stream_data, h->stream_data + h->stream_size);
    else
      h->copy.assign(h->fixed.begin(), h->fixed.begin() + end);
  }
  std::free(h->stream_data);
  h->stream_data = nullptr;
  h->stream_size = 0;
  return error;
}

// The per-file driver of a program that hands its inputs in as bytes: the
// steps the command's own driver takes, over control_init_memory.
void check_from_memory(global *g, const char *file_name, const char *out_name,
                       const char *conflict) {
  const harness *h = harness_of(g);
  const bytes &in = h->inputs->at(file_name);
  const unsigned char *bytes = in.data();
  if (h->owned) {
    unsigned char *given = static_cast<unsigned char *>(std::malloc(in.empty() ? 1 : in.size()));
    std::copy(in.begin(), in.end(), given);
    bytes = given;
  }
  control c;
  if (control_init_memory(&c, g, file_name, bytes, in.size(), h->owned, out_name, conflict) !=
      FILE_ERROR) {
    correct_input(&c.file);
    read_png(&c);
    salvage_png(&c);
  }
  control_end(&c);
}

void set_copy_hooks(run_hooks *hooks, copy_sink sink) {
  if (sink == copy_sink::file) return;
  hooks->open.output = open_copy_in_memory;
  hooks->open.close_output = close_copy_in_memory;
}

// The copy the run kept: in memory, or in the file `out`, taken away.
void take_copy(const harness *h, const std::string &out, outcome *o) {
  if (h->sink != copy_sink::file) {
    o->copy_kept = h->kept;
    o->copy = h->copy;
  } else if (!out.empty() && fx::file_exists(out)) {
    o->copy_kept = true;
    o->copy = fx::read_file(out);
    struct stat st;
    if (stat(out.c_str(), &st) == 0) o->copy_mode = st.st_mode & 07777;
    unlink(out.c_str());
  }
}

// The command line run with `process` as its per-file driver and the
// hooks of `h`, and the copy it kept (in the file `out`, for a copy that
// goes to a file).
outcome command(const std::vector<std::string> &args, file_processor process, harness *h,
                const std::string &out) {
  std::vector<std::string> words{"chunkwarden"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  run_hooks hooks{};
  hooks.context = h;
  set_copy_hooks(&hooks, h->sink);
  caught streams;
  hooks.sink = streams.sink;
  outcome o;
  o.status = run_command_line(int(words.size()), argv.data(), process, &hooks);
  streams.end(&o);
  take_copy(h, out, &o);
  return o;
}

// RGB noise that compresses little: its stream spans many IDAT chunks and
// more than the 64 KiB a check on a second thread needs.
constexpr uint32_t large_width = 300, large_height = 200;

bytes large_png() {
  const bytes stream = fx::deflate_with(fx::image_data(large_width, large_height, 8, 2, 0, 1), 15, 6);
  return fx::png()
      .ihdr(large_width, large_height, 8, 2)
      .idats(stream, std::vector<size_t>(stream.size() / 8192 + 1, 8192))
      .iend();
}

// One bit of the data of the IDAT chunk at `index`, its CRC as written.
bytes idat_bit_flipped(bytes png, size_t index) {
  size_t seen = 0;
  for (const fx::chunk_at &c : fx::chunks_of(png))
    if (c.type == "IDAT" && seen++ == index) png.at(c.offset + 8 + c.length / 2) ^= 0x10;
  return png;
}

// A smooth image in stored deflate blocks, whose row 200 has a filter type
// that does not exist: the zlib stream is sound and goes into the copy
// whole, libpng stops at that row, and the salvaged copy, compressed, is
// far shorter than what the first read wrote.
bytes bad_filter_stored() {
  bytes rows = fx::image_data(256, 256, 8, 0, 0, 0);
  rows.at(200 * 257) = 9;
  return fx::png().ihdr(256, 256).idat(fx::deflate_with(rows, 15, 0)).iend();
}

} // namespace

std::vector<fixture> fixtures() {
  std::vector<fixture> all;
  const std::string examples = fx::temp_dir();
  const fx::result made = fx::run_tool({MAKE_EXAMPLES_BIN, examples});
  if (made.code != 0) throw std::runtime_error("make_examples failed: " + made.err);
  for (const char *name : {"clean.png", "too-far-back.png", "bad-crc.png", "wrong-length.png"})
    all.push_back({name, fx::read_file(examples + "/" + name)});

  const bytes large = large_png();
  const bytes small = fx::simple_png(32, 32);
  bytes crlf;
  for (uint8_t b : small) {
    if (b == '\n') crlf.push_back('\r');
    crlf.push_back(b);
  }
  all.push_back({"large.png", large});
  all.push_back({"large-cut.png", bytes(large.begin(), large.begin() + long(large.size() * 3 / 5))});
  all.push_back({"large-flipped.png", idat_bit_flipped(large, 3)});
  all.push_back({"bad-filter-stored.png", bad_filter_stored()});
  all.push_back({"flipped.png", idat_bit_flipped(small, 0)});
  all.push_back({"crlf.png", crlf});
  all.push_back({"trailing.png", fx::cat(small, fx::str("after the end"))});
  all.push_back({"signature-only.png", bytes(small.begin(), small.begin() + 8)});
  all.push_back({"empty.png", {}});
  all.push_back({"not-a-png.txt", fx::str("hello, world\n")});
  return all;
}

fixture fixture_named(const std::string &name) {
  for (fixture &f : fixtures())
    if (f.name == name) return f;
  throw std::invalid_argument("no fixture " + name);
}

outcome run_command(const std::vector<std::string> &args, const std::string &out,
                    copy_sink sink) {
  harness h{nullptr, false, sink};
  return command(args, one_file, &h, out);
}

outcome run_command_in_memory(const std::vector<std::string> &args,
                              const std::map<std::string, bytes> &inputs, bool owned,
                              copy_sink sink, const std::string &out) {
  harness h{&inputs, owned, sink};
  return command(args, check_from_memory, &h, out);
}

outcome check_in_memory(const options &opt, const std::string &name, const bytes &in,
                        const char *out_name, copy_sink sink, mode_t umask, run_as as) {
  const std::map<std::string, bytes> inputs{{name, in}};
  harness h{&inputs, false, sink};
  global g;
  global_init(&g);
  g.opt = opt;
  g.umask = umask;
  g.hooks.context = &h;
  g.hooks.force_concurrent = as.threads;
  g.hooks.splice_fault_segment = as.splice_fault_segment;
  set_copy_hooks(&g.hooks, sink);
  caught streams;
  g.sink = streams.sink;
  check_from_memory(&g, name.c_str(), out_name, nullptr);
  outcome o;
  o.status = global_end(&g);
  streams.end(&o);
  take_copy(&h, out_name != nullptr ? out_name : "", &o);
  return o;
}

} // namespace embedded
