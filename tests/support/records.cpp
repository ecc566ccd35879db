/*
 * Drives the checker's own init and end functions over memory streams, so that tests can call its
 * inner layers directly. file_init is given `this`, and the static callbacks cast
 * f->feed.alloc_ptr back to it to reach the streams and the chunk and IDAT members. The open hooks
 * sit in the shared run record, so they stay set for later files of the run. Call output_to_memory
 * before open, and end before the record is opened again.
 */
#include "records.h"

#include <cerrno>
#include <cstdio>

#include "io/byteio.h"
#include "io/file.h"

namespace fx {

run_records::run_records() { global_init(&g); }

run_records::~run_records() { global_end(&g); }

file_records::file_records(global *run_record) : run(run_record) {}

file_records::~file_records() {
  // An init that failed is covered too, since open sets `opened` before it calls file_init.
  if (opened && !ended) {
    if (f.in != nullptr) std::fclose(f.in);
    if (f.out != nullptr) std::fclose(f.out);
  }
  // The nodes after `second` are the run's to free, `second` is not.
  if (run->idat_cache.next == &second) {
    IDAT_list_end(&second, &run->fill);
    // The run outlives this record, so a link left here would point into a destroyed object.
    run->idat_cache.next = nullptr;
  }
}

void file_records::alloc(file *f, alloc_kind which) {
  auto *self = static_cast<file_records *>(f->feed.alloc_ptr);
  if (which != ALLOC_CHUNK)
    IDAT_init(&self->idat, f);
  else
    chunk_init(&self->c, f);
}

FILE *file_records::open_input(file *f) {
  auto *self = static_cast<file_records *>(f->feed.alloc_ptr);
  return memory::open(&self->input, "rb");
}

FILE *file_records::open_output(file *f) {
  auto *self = static_cast<file_records *>(f->feed.alloc_ptr);
  return memory::open(&self->output, "wb");
}

// fclose flushes what stdio still holds, so a late write failure shows up here; it is reported as
// EIO whatever errno says.
int file_records::close_output(file *f, bool) { return std::fclose(f->out) != 0 ? EIO : 0; }

int file_records::open(const std::vector<uint8_t> &data, const char *out_name) {
  memory::stream setup;
  setup.data = data;
  return open(setup, out_name);
}

int file_records::open(const memory::stream &setup, const char *out_name) {
  input = setup;
  run->hooks.open.input = open_input;
  opened = true;
  ended = false;
  return file_init(&f, run, path.c_str(), out_name, this, alloc);
}

int file_records::without_input(const char *out_name) {
  const int result = open(std::vector<uint8_t>{}, out_name);
  if (f.in != nullptr) std::fclose(f.in);
  // Null keeps the destructor from closing the stream a second time.
  f.in = nullptr;
  return result;
}

void file_records::output_to_memory() {
  run->hooks.open.output = open_output;
  run->hooks.open.close_output = close_output;
}

bool file_records::skip_signature() {
  uint32_t word;
  return read_4(&f, &word) == 4 && read_4(&f, &word) == 4;
}

bool file_records::read_header() {
  f.feed.state = STATE_CHUNKS;
  const bool whole = read_4(&f, &f.window.length) == 4 && read_4(&f, &f.window.type) == 4;
  getpos(&f);
  // The count restarts with each chunk: after skip_signature it would stand at 16 here, and only
  // the 8 header bytes belong to it.
  f.counts.read_count = 8;
  return whole;
}

bool file_records::chunk_at(uint32_t type, uint32_t length, long at) {
  c = chunk{};
  c.file = &f;
  c.uncompressed_digits = 0;
  c.compressed_digits = 0;
  c.chunk_length = length;
  c.chunk_type = type;
  c.rewrite_offset = 0;
  c.rewrite_length = 0;
  f.feed.chunk = &c;
  // The seek comes first because fgetpos saves the place it reached. For the first chunk of a PNG
  // `at` is 16: 8 signature and 8 header bytes.
  return std::fseek(f.in, at, SEEK_SET) == 0 && std::fgetpos(f.in, &c.chunk_data_pos) == 0;
}

void file_records::idat_run(const std::vector<uint32_t> &lengths) {
  IDAT_list *const head = IDAT_list_restart(&run->idat_cache);
  // `second` is the node after the head, unless the run has one there.
  if (head->next == nullptr) {
    second = IDAT_list{};
    second.length = 16;
    head->next = &second;
  }
  IDAT_list *node = head;
  // Appending returns the node to go on from, which ends up as the tail; with no lengths the tail
  // is the head.
  for (uint32_t length : lengths) node = IDAT_list_append(node, length, &run->fill);
  idat = IDAT{};
  idat.file = &f;
  idat.idat_list_head = head;
  idat.idat_list_tail = node;
  idat.between = 12;
  f.feed.idat = &idat;
}

int file_records::end() {
  // From here on the destructor leaves the streams to file_end.
  ended = true;
  return file_end(&f);
}

} // namespace fx
