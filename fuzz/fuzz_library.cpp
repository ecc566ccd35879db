// libFuzzer target for the library's C API (chunkwarden.h): the first byte
// picks the options and the second the call, the rest is the file, checked
// from memory and repaired into memory.  Every input must end in a result
// (never an assertion, a crash or a leak), whose records hold together:
// one FILE record whose status is the result's, records that are single
// JSON objects, a copy only for a file that was read (which libpng decodes
// whole) or salvaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chunkwarden.h"
#include "png_builder.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

void check_json(const cw_json &j) {
  require(j.text != nullptr && j.length >= 2 && j.text[0] == '{' && j.text[j.length - 1] == '}');
  require(memchr(j.text, '\n', j.length) == nullptr && strlen(j.text) == j.length);
}

void check_result(const cw_result *r) {
  require(r != nullptr && r->incomplete == 0);
  check_json(r->file.json);
  require(r->status == r->file.status);
  for (size_t i = 0; i < r->stream_count; ++i) check_json(r->streams[i].json);
  for (size_t i = 0; i < r->error_count; ++i) check_json(r->errors[i].json);
  for (size_t i = 0; i < r->repair_count; ++i) check_json(r->repairs[i].json);
  for (size_t i = 0; i < r->chunk_count; ++i) check_json(r->chunks[i].json);
  for (size_t i = 0; i < r->salvage_count; ++i) check_json(r->salvage[i].json);
  // An unreadable file has its ERR record (it stopped), unless a salvage
  // made its copy.
  if ((r->status & CW_STATUS_FILE_ERROR) != 0 && r->salvage_count == 0)
    require(r->error_count >= 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0], call = data[1];
  cw_options o;
  cw_options_init(&o);
  o.errors = (pick & 0x01) != 0;
  o.list = (pick & 0x02) != 0;
  o.optimize = (pick & 0x04) != 0;
  o.correct = (pick & 0x08) != 0;
  o.salvage = (pick >> 4) % 3;
  o.strip = (pick >> 6) * 2;
  o.concurrent = (call & 0x01) != 0 ? CW_CONCURRENT_ALWAYS : CW_CONCURRENT_OFF;
  o.text = (call & 0x02) != 0;
  if ((call & 0x04) != 0) o.max = 1 + (call >> 4) * 97;
  cw_context *c = cw_open(&o);
  require(c != nullptr);
  cw_result *r = nullptr;
  require(cw_check_memory(c, data + 2, size - 2, "fuzz.png", &r) == CW_OK);
  check_result(r);
  const int checked = r->status;
  cw_result_free(r);
  require(cw_repair_memory(c, data + 2, size - 2, "fuzz.png", &r) == CW_OK);
  check_result(r);
  // The same file gives the same status whether or not a copy is made,
  // but for the copy's own write bit.
  require((r->status & ~CW_STATUS_WRITE_ERROR) == (checked & ~CW_STATUS_WRITE_ERROR));
  // A copy of a file that was read decodes whole; one of a file that was
  // not is a salvage's.
  if (r->output_written && (r->status & CW_STATUS_FILE_ERROR) == 0)
    require(fx::libpng_decodes(fx::bytes(r->output, r->output + r->output_size)));
  if (r->output_written && (r->status & CW_STATUS_FILE_ERROR) != 0)
    require(r->salvage_count == 1);
  cw_result_free(r);
  cw_close(c);
  return 0;
}
