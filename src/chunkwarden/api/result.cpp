// The records of a result, gathered as the file is read.
#include "api/result.h"

#include <cstdlib>
#include <cstring>

#include "ground/chunk_types.h"
#include "ground/lines.h"
#include "ground/repair.h"

namespace chunkwarden {

namespace {

// Room for one more item in a grown array; false when memory is short.
template <class T> bool grow(T **items, size_t count, size_t *capacity) {
  if (count < *capacity) return true;
  // Capacity runs 8, 16, 32 and so on. When realloc fails, the old array and its capacity stand,
  // so the records already gathered stay readable.
  const size_t more = *capacity == 0 ? 8 : *capacity * 2;
  T *grown = static_cast<T *>(realloc(*items, more * sizeof(T)));
  if (grown == nullptr) return false;
  *items = grown;
  *capacity = more;
  return true;
}

const char *keep_string(result_block *r, const char *text) {
  if (text == nullptr) return nullptr;
  const char *kept = result_keep(r, text, strlen(text));
  // Null stays null, so an absent field can be told from an empty one. When memory is short the
  // field becomes "", and result_keep has already marked the result incomplete.
  return kept != nullptr ? kept : "";
}

// A chunk type as its four characters, as the records write it; chunk 0
// is the head of the stream.
void type_text(uint32_t type, char out[5]) {
  if (type == 0) {
    memcpy(out, "HEAD", 5);
    return;
  }
  // The highest byte comes first: 0x49444154 gives 'I' (shift 24), 'D' (16), 'A' (8), 'T' (0).
  for (int i = 0; i < 4; ++i) out[i] = type_char(static_cast<unsigned char>(type >> (24 - 8 * i)));
  out[4] = '\0';
}

// The findings words of a FILE line, comma-separated.
const char *findings_text(result_block *r, int status, uint32_t found) {
  char words[512];
  size_t used = 0;
  words[0] = '\0';
  for (size_t i = 0; finding_name(i) != nullptr; ++i) {
    if (!has_finding_word(i, status, found)) continue;
    const char *word = finding_name(i);
    const size_t length = strlen(word);
    // The 2 covers a comma and the closing NUL. With 500 bytes used, a word of 10 still fits:
    // comma at 500, word at 501 to 510, NUL at 511. A word of 11 ends the list.
    if (used + length + 2 > sizeof words) break;
    if (used > 0) words[used++] = ',';
    memcpy(words + used, word, length + 1);
    used += length;
  }
  return keep_string(r, words);
}

} // namespace

result_block *result_make() {
  // Zeroed memory gives null arrays with zero counts and capacities, from which grow can start,
  // since realloc of null allocates.
  result_block *r = static_cast<result_block *>(calloc(1, sizeof(result_block)));
  if (r == nullptr) return nullptr;
  r->pub.file.findings = "";
  r->pub.file.file = "";
  r->pub.file.json.text = "";
  return r;
}

char *result_keep(result_block *r, const char *bytes, size_t size) {
  char *copy = static_cast<char *>(malloc(size + 1));
  if (copy == nullptr) {
    r->pub.incomplete = 1;
    return nullptr;
  }
  memcpy(copy, bytes, size);
  copy[size] = '\0';
  // When result_own fails it has already freed the copy, so it must not be freed again here.
  return result_own(r, copy) ? copy : nullptr;
}

bool result_own(result_block *r, char *bytes) {
  // Null is refused without marking the result incomplete: cw_run passes null when a text buffer
  // took no bytes, which is no loss.
  if (bytes == nullptr) return false;
  if (!grow(&r->owned, r->owned_count, &r->owned_capacity)) {
    // Not kept: freed now, and the result says it lacks something.
    free(bytes);
    r->pub.incomplete = 1;
    return false;
  }
  r->owned[r->owned_count++] = bytes;
  return true;
}

void result_add(result_block *r, record_kind kind, const char *json, size_t length,
                const void *line) {
  const char *const kept = result_keep(r, json, length);
  if (kept == nullptr) return;
  const cw_json text = {kept, length};
  cw_result &p = r->pub;
  switch (kind) {
  case RECORD_FILE: {
    const file_line *l = static_cast<const file_line *>(line);
    p.file.json = text;
    p.file.file = keep_string(r, l->file);
    p.file.status = l->status;
    p.file.findings = findings_text(r, l->status, l->found);
    // The file's status is held twice, in the FILE record and at the top of the result.
    p.status = l->status;
    r->has_file = true;
    return;
  }
  case RECORD_STREAM: {
    if (!grow(&r->streams, p.stream_count, &r->stream_capacity)) break;
    const summary_line *l = static_cast<const summary_line *>(line);
    // Memory from realloc is not zeroed, so every field of the new item has to be set below.
    cw_stream &s = r->streams[p.stream_count++];
    s.json = text;
    type_text(l->chunk, s.chunk);
    // A reason whose third character is a space becomes plain "OK"; others are copied whole.
    s.reason = l->skipped ? "SKP" : l->reason[2] == ' ' ? "OK" : keep_string(r, l->reason);
    s.comp_level = keep_string(r, l->comp_level);
    s.file_bits = l->file_bits;
    s.ok_bits = l->skipped ? 0 : l->ok_bits;
    s.zlib_rc = l->skipped ? keep_string(r, l->zlib_rc) : nullptr;
    s.message = l->skipped ? keep_string(r, l->message != nullptr ? l->message : "[no message]")
                           : nullptr;
    // Set again after each addition, because grow may have moved the array.
    p.streams = r->streams;
    return;
  }
  case RECORD_ERR: {
    if (!grow(&r->errors, p.error_count, &r->error_capacity)) break;
    const err_line *l = static_cast<const err_line *>(line);
    cw_error &e = r->errors[p.error_count++];
    e.json = text;
    type_text(l->chunk, e.chunk);
    e.status = l->status;
    e.code = keep_string(r, l->code);
    e.read_errno = keep_string(r, l->read_errno);
    e.write_errno = keep_string(r, l->write_errno);
    e.message = keep_string(r, l->message);
    p.errors = r->errors;
    return;
  }
  case RECORD_REPAIR: {
    if (!grow(&r->repairs, p.repair_count, &r->repair_capacity)) break;
    const repair *l = static_cast<const repair *>(line);
    cw_repair &e = r->repairs[p.repair_count++];
    e.json = text;
    type_text(l->chunk, e.chunk);
    // Any negative value becomes -1, the public mark for none.
    e.offset = l->offset >= 0 ? l->offset : -1;
    e.fault = keep_string(r, l->fault);
    e.from = l->from >= 0 ? l->from : -1;
    e.to = l->to >= 0 ? l->to : -1;
    e.action = keep_string(r, l->action);
    e.message = keep_string(r, l->text);
    p.repairs = r->repairs;
    return;
  }
  case RECORD_CHUNK:
    if (!grow(&r->chunks, p.chunk_count, &r->chunk_capacity)) break;
    r->chunks[p.chunk_count++].json = text;
    p.chunks = r->chunks;
    return;
  case RECORD_SALVAGE:
    if (!grow(&r->salvage, p.salvage_count, &r->salvage_capacity)) break;
    r->salvage[p.salvage_count++].json = text;
    p.salvage = r->salvage;
    return;
  }
  // Reached by the breaks above, when an array could not grow: the record is left out, and its
  // JSON text stays owned until result_free.
  p.incomplete = 1;
}

void result_free(result_block *r) {
  if (r == nullptr) return;
  // Strings are freed only through this list, never through the record fields, which may point to
  // literals such as "SKP" or "".
  for (size_t i = 0; i < r->owned_count; ++i) free(r->owned[i]);
  free(r->owned);
  free(r->streams);
  free(r->errors);
  free(r->repairs);
  free(r->chunks);
  free(r->salvage);
  free(r);
}

} // namespace chunkwarden
