// The image data's check beside the hand-out (see concurrent.h).
//
// Nothing here may be left by stop() with a lock held or a thread
// running: the main thread waits only in wait_for, which stops nowhere,
// and every stop settles first (stop() calls f->unwind.settle), which
// joins the thread before anything else happens.
#include "chunks/concurrent.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "arith/uarb.h"
#include "chunks/idat_stream.h"
#include "ground/chunk.h"
#include "ground/codes.h"
#include "ground/diag.h"
#include "ground/global.h"
#include "ground/idat_list.h"
#include "ground/idat_record.h"
#include "io/byteio.h"
#include "io/threads.h"
#include "zcheck/advance.h"
#include "zcheck/bulk.h"
#include "zcheck/search.h"
#include "zcheck/zlib_header.h"

namespace chunkwarden {

namespace {

// Below this many bytes of image data a thread costs more than the
// overlap gains (its start and join take tens of microseconds).
constexpr uint64_t concurrent_min_bytes = 64 * 1024;

// The thread's stack: the bulk pass keeps about 21 KiB of buffers on it.
constexpr size_t thread_stack_bytes = 512 * 1024;

// The stream bytes the IDAT list holds, empty entries and all.
uint64_t list_bytes(const IDAT *idat) {
  uint64_t total = 0;
  for (IDAT_list *node = idat->idat_list_head;; node = node->next) {
    const IDAT_run *runs = IDAT_list_runs(node);
    for (uint32_t slot = 0; slot < node->count; ++slot)
      total += uint64_t{runs[slot].length} * runs[slot].count;
    if (node == idat->idat_list_tail) return total;
  }
}

// The options and outputs under which the check must stay in line: those
// that show or keep what happens between the chunks (traces, the listing,
// a partial copy, a copy written as it goes), and those whose check may
// change the header handed out or hands out an unusable stream.
bool options_allow(const file *f) {
  const global *g = f->global;
  if (g->hooks.reference_engine) return false;
  if (!second_thread_allowed(g)) return false;
  if (g->opt.verbose != 0 || g->opt.list || g->opt.keep_partial ||
      g->opt.salvage || f->salvage != nullptr)
    return false;
  // No copy; one the harness's own opener made (kept or dropped as a whole
  // when it is closed); or one staged under a temporary name.  A copy only
  // where what was written of it can be taken back (settle): elsewhere the
  // check runs in line, with the same results.
  if (f->out == nullptr) return true;
  if (!output_take_back_available()) return false;
  if (g->hooks.open.output != nullptr) return true;
  return f->stage.temp[0] != '\0' && f->stage.stream_fd < 0;
}

// Whether the stored header at the first IDAT data lets the check run
// beside the decode, the input left there.  Without --optimize: a 32K
// deflate window, no preset dictionary, right check bits, and nothing is
// rewritten.  With it, any header: the scan beside the pass decides
// (scanned_header).
bool header_allows(file *f, chunk *c, concurrent_check *cc) {
  IDAT *const idat = f->feed.idat;
  const IDAT_list *head = idat->idat_list_head;
  if (head->count == 0 || IDAT_list_entry_length(head, 0) < ZLIB_HEADER_BYTES) return false;
  cc->rewrite_length = 0;
  if (f->global->opt.optimize_zlib) return true;
  unsigned char header[ZLIB_HEADER_BYTES];
  reread_many(f, header, sizeof header);
  setpos(c);
  return header[0] == CMF_DEFLATE_32K && (header[1] & FLG_FDICT) == 0 &&
         zlib_proper_flg(header[0], header[1]) == header[1];
}

// With --optimize, once the scanner has found the stream complete: the
// header handed out is the one of the smallest window its matches fit in,
// with its check bits made right (what the verdict on a usable stream
// gives: the run with that window is the first to reach the end).
void scanned_header(concurrent_check *cc) {
  const int cmf = cc->scan.header[0], flg = cc->scan.header[1];
  const int window = cc->scan.window;
  const int handed_cmf = window == cmf_window_bits(cmf) ? cmf : cmf_with_window(cmf, window);
  const int handed_flg = zlib_proper_flg(handed_cmf, flg);
  cc->header[0] = uint8_t(handed_cmf);
  cc->header[1] = uint8_t(handed_flg);
  cc->rewrite_length = handed_cmf != cmf || handed_flg != flg ? 2 : 0;
}

void progress(void *context, uint64_t taken) {
  concurrent_check *cc = static_cast<concurrent_check *>(context);
  pthread_mutex_lock(&cc->lock);
  cc->taken = taken;
  if (cc->waiting) pthread_cond_signal(&cc->moved);
  pthread_mutex_unlock(&cc->lock);
}

// A harness's own read in place of pread.
ssize_t hook_read(void *context, void *buffer, size_t length, int64_t offset) {
  const file *f = static_cast<const file *>(context);
  const run_hooks &hooks = f->global->hooks;
  return hooks.input_read_at(hooks.context, f, buffer, length, offset);
}

// The copy of the input in memory that `in` reads: the corrected one,
// which the corrections made before the read left for every reader (the
// file itself still holds the damaged bytes), or the bytes the input was
// handed in as.  Nothing writes the copy once the read has started.
ssize_t copy_read(void *context, void *buffer, size_t length, int64_t offset) {
  const file *f = static_cast<const file *>(context);
  if (offset < 0 || offset >= f->in_copy_size) return 0;
  const int64_t left = f->in_copy_size - offset;
  const size_t n = left < int64_t(length) ? size_t(left) : length;
  memcpy(buffer, f->in_copy + offset, n);
  return ssize_t(n);
}

// The pass over the image data, to its end or to a failed read.
void measure(concurrent_check *cc) {
  const int valid = zlib_measure_stream_at(&cc->zlib, &cc->measure, &cc->reader);
  pthread_mutex_lock(&cc->lock);
  cc->valid = valid;
  cc->done = true;
  pthread_cond_signal(&cc->moved);
  pthread_mutex_unlock(&cc->lock);
}

void *check_thread(void *context) {
  measure(static_cast<concurrent_check *>(context));
  return nullptr;
}

// Waits until the pass has taken `need` bytes without the stream's end,
// or is over: true in the first case, false once it is over.  A pass that
// is over is settled at once, even where it had taken more: a stream that
// fails then stops the file before libpng decodes any further.
bool wait_for(concurrent_check *cc, uint64_t need) {
  pthread_mutex_lock(&cc->lock);
  while (!cc->done && cc->taken < need) {
    cc->waiting = true;
    pthread_cond_wait(&cc->moved, &cc->lock);
  }
  cc->waiting = false;
  const bool taken = !cc->done;
  pthread_mutex_unlock(&cc->lock);
  return taken;
}

void join(concurrent_check *cc) {
  if (cc->joined) return;
  wait_for(cc, UINT64_MAX);
  pthread_join(cc->thread, nullptr);
  cc->joined = true;
  if (cc->fd >= 0) close(cc->fd);
  cc->fd = -1;
}

// Swaps what the file holds with what the check in line saw.
void swap_view(concurrent_check *cc, file *f) {
  const file_counts counts = f->counts;
  f->counts = cc->counts;
  cc->counts = counts;
  const int32_t read_errno = f->read_errno;
  f->read_errno = cc->read_errno;
  cc->read_errno = read_errno;
  const int32_t write_errno = f->write_errno;
  f->write_errno = cc->write_errno;
  cc->write_errno = write_errno;
  const file_state state = f->feed.state;
  f->feed.state = cc->state;
  cc->state = state;
}

// The hand-out's place in the IDAT list, found again after the verdict
// has cut the list: nodes and the entries' numbers in them stay, the runs
// that hold them may not.
void refind_cursor(IDAT *idat) {
  const IDAT_cursor old = idat->idat_cursor;
  IDAT_cursor *cur = &idat->idat_cursor;
  IDAT_cursor_init(cur, idat->idat_list_head, idat->idat_list_tail);
  while (IDAT_cursor_next(cur))
    if (cur->node == old.node && cur->index == old.index) break;
  assert(cur->node == old.node && cur->index == old.index && idat->idat_index <= cur->length &&
         "cursor found again: node, index, idat_index <= length");
}

// f->unwind.settle: the verdict, brought in and applied as the check in
// line applies it.
void settle(file *f) {
  concurrent_check *cc = f->concurrent;
  f->unwind.settle = nullptr;
  join(cc);
  swap_view(cc, f);

  if (cc->reader.failed) {
    output_take_back(f, cc->copy_before);
    reread_failed(f, cc->reader.error);
  }
  // A pass without the scanner had the scan beside it (--optimize, which
  // reaches a settle only with the scan complete): the two join.
  if (cc->reader.inflate_only) cc->valid = zlib_measure_join(&cc->measure, cc->valid, &cc->scan);
  // Every run is a look-up once the stream is measured; otherwise the
  // one-byte step reads the stream again from its start.  Either way the
  // search puts the input back at the start before each trial, and the
  // hand-out goes on from where it stood.
  fpos_t here;
  file_getpos(f, &here);
  if (cc->valid == 0)
    file_setpos(f, &cc->start);
  else
    cc->zlib.measure = &cc->measure;
  const zlib_verdict verdict = zlib_search(&cc->zlib, &cc->start);
  file_setpos(f, &here);
  if (!verdict.usable || uarb_cmp(f->ihdr.image_bytes, f->ihdr.image_digits,
                                  verdict.uncompressed_bytes, verdict.uncompressed_digits) > 0)
    output_take_back(f, cc->copy_before);
  // The header went out before the verdict: a usable stream's must be the
  // one handed out, and the rewrite stands where the hand-out has taken it.
  chunk *const c = f->feed.chunk;
  if (verdict.usable &&
      (verdict.rewrite_length != cc->rewrite_length ||
       (cc->rewrite_length != 0 &&
        (verdict.header[0] != cc->header[0] || verdict.header[1] != cc->header[1]))))
    stop(f, UNEXPECTED, STOP_IDAT_HEADER_NOT_VERDICT);
  const uint32_t rewrite_offset = c->rewrite_offset;
  const int32_t rewrite_length = c->rewrite_length;
  const uint8_t rewrite_buffer[2] = {c->rewrite_buffer[0], c->rewrite_buffer[1]};
  IDAT_verdict_apply(f, &verdict);
  c->rewrite_offset = rewrite_offset;
  c->rewrite_length = rewrite_length;
  c->rewrite_buffer[0] = rewrite_buffer[0];
  c->rewrite_buffer[1] = rewrite_buffer[1];
  if (verdict.ended) refind_cursor(f->feed.idat);

  swap_view(cc, f);
}

// What the scan beside the pass leaves to do.
enum scan_outcome {
  SCAN_COMPLETE, // the hand-out goes on beside the pass, with the scan's header
  SCAN_CHECKED,  // the check has ended here, its verdict applied
  SCAN_IN_LINE,  // the check in line reads the stream as it always does
};

// With --optimize, while the pass inflates: the scan over the whole stream.
// A stream it finds incomplete waits for the pass; where every read of both
// came, the check ends here, as the check in line would end it with that
// scan; else the check in line reads the stream, and may keep the scan.
// `reader`: the scan's own, made before the pass started (the pass writes
// its reader's failure).
scan_outcome scan_beside(file *f, concurrent_check *cc, bulk_reader *reader) {
  if (zlib_scan_alone(f, f->feed.idat, f->feed.chunk, reader, &cc->scan)) {
    scanned_header(cc);
    return SCAN_COMPLETE;
  }
  join(cc);
  if (cc->scan.read_all && !cc->reader.failed) {
    const int valid = zlib_measure_join(&cc->measure, cc->valid, &cc->scan);
    if (valid) cc->zlib.measure = &cc->measure;
    // Nothing has moved the input: it stands at the stream's first byte,
    // where every run of the one-byte step starts.
    const zlib_verdict verdict = zlib_search(&cc->zlib, &cc->start);
    IDAT_verdict_apply(f, &verdict);
    return SCAN_CHECKED;
  }
  // The check in line makes a record of its own.
  if (f->unwind.live_zlib == &cc->zlib) zlib_abandon(f);
  cc->kept = cc->scan.read_all;
  return SCAN_IN_LINE;
}

} // namespace

void concurrent_check_init(concurrent_check *cc) {
  cc->started = false;
  cc->kept = false;
  cc->joined = true;
  cc->fd = -1;
}

void concurrent_check_end(concurrent_check *cc, file *f) {
  if (!cc->started) return;
  join(cc);
  // A read that ended without settling leaves the check's inflate state.
  if (f->unwind.live_zlib == &cc->zlib) zlib_abandon(f);
  f->unwind.settle = nullptr;
  pthread_cond_destroy(&cc->moved);
  pthread_mutex_destroy(&cc->lock);
  cc->started = false;
}

bool concurrent_check_start(file *f) {
  concurrent_check *cc = f->concurrent;
  IDAT *const idat = f->feed.idat;
  chunk *const c = f->feed.chunk;
  if (cc == nullptr) return false;
  cc->kept = false;
  if (!options_allow(f)) return false;

  // The overlap is worth a thread only with enough data, and when the
  // first chunk handed out is not the whole stream: its length goes out
  // before its bytes, so with one chunk the hand-out waits for the whole
  // check, which is then better done in line.
  const bool forced = f->global->hooks.force_concurrent;
  if (!forced) {
    const uint64_t total = list_bytes(idat);
    if (total < concurrent_min_bytes) return false;
    IDAT_start_cursor(idat);
    if (rechunk_length(idat) >= total) return false;
  }

  // The thread's descriptor, or the harness's read, or the copy in memory
  // that has no descriptor: the corrected one, or bytes handed in.
  const bool from_copy = f->in_raw != nullptr || (f->in_copy != nullptr && f->in_fd < 0);
  const bool hooked = !from_copy && f->global->hooks.input_read_at != nullptr;
  int fd = -1;
  if (!hooked && !from_copy) {
    if (input_size(f) < 0) return false; // a regular file only
    fd = fcntl(input_descriptor(f), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
  }
  const int64_t start = read_offset(f);
  cc->reader.fd = fd;
  cc->reader.read_at = from_copy ? copy_read : hooked ? hook_read : nullptr;
  cc->reader.context = f;
  cc->reader.start = start;
  cc->reader.progress = nullptr;
  cc->reader.progress_context = cc;
  cc->reader.failed = false;
  cc->reader.error = 0;
  cc->reader.inflate_only = false;
  if (start < 0 || !header_allows(f, c, cc) || pthread_mutex_init(&cc->lock, nullptr) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  pthread_cond_init(&cc->moved, nullptr);
  cc->started = true;
  cc->joined = true; // until the thread runs
  cc->fd = fd;
  cc->taken = 0;
  cc->done = false;
  cc->waiting = false;
  cc->valid = 0;
  cc->handed = 0;
  cc->copy_before = output_offset(f);
  file_getpos(f, &cc->start);
  cc->counts = f->counts;
  cc->read_errno = f->read_errno;
  cc->write_errno = f->write_errno;
  cc->state = f->feed.state;
  cc->reader.progress = progress;
  // With --optimize the scanner runs on this thread meanwhile, and the
  // pass inflates alone.
  const bool optimize = f->global->opt.optimize_zlib;
  cc->reader.inflate_only = optimize;

  if (!zlib_init(&cc->zlib, idat, c, 0, 0)) {
    // As in line: zlib said why, and the stream is unusable.
    const zlib_verdict verdict = zlib_verdict_end(&cc->zlib, false);
    IDAT_verdict_apply(f, &verdict);
  }

  // The scan's reader: the pass's, over the same input (pread shares no
  // position), reporting no progress.
  bulk_reader scan_reader = cc->reader;
  scan_reader.progress = nullptr;
  scan_reader.inflate_only = false;

  const bool running = start_thread(&cc->thread, thread_stack_bytes, check_thread, cc);
  // No thread to be had: the same pass, in line, and the read settles at
  // the first chunk.
  if (running)
    cc->joined = false;
  else
    measure(cc);

  if (optimize) {
    const scan_outcome outcome = scan_beside(f, cc, &scan_reader);
    if (outcome != SCAN_COMPLETE) return outcome == SCAN_CHECKED;
  }
  // The header libpng gets, from its first byte on.
  c->rewrite_offset = 0;
  c->rewrite_length = cc->rewrite_length;
  c->rewrite_buffer[0] = cc->header[0];
  c->rewrite_buffer[1] = cc->header[1];
  // A settle may come before the caller has put the hand-out at the
  // start: it finds the cursor there.
  IDAT_start_cursor(idat);
  f->unwind.settle = settle;
  return true;
}

const zlib_scan_result *concurrent_kept_scan(const file *f) {
  const concurrent_check *cc = f->concurrent;
  return cc != nullptr && cc->kept ? &cc->scan : nullptr;
}

uint32_t IDAT_handout_length(file *f) {
  IDAT *const idat = f->feed.idat;
  const uint32_t length = rechunk_length(idat);
  if (f->unwind.settle == nullptr || f->concurrent == nullptr || !f->concurrent->started)
    return length;
  concurrent_check *cc = f->concurrent;
  if (length > 0 && wait_for(cc, cc->handed + length)) {
    cc->handed += length;
    return length;
  }
  // The chunk may hold the stream's end, or none is left: the verdict
  // decides where the list ends.
  settle(f);
  return rechunk_length(idat);
}

} // namespace chunkwarden
