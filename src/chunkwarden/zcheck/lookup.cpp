// A run decided from the bulk check's results.  Its window reaches the end
// of the stream exactly when every match fits it; otherwise it fails on
// the first match that does not.  In a stream that fails, the run fails
// with it unless such a match comes first.  The counts, the header
// handling and the bookkeeping at the end are those a run of the one-byte
// step leaves.
#include "zcheck/lookup.h"

#include <cassert>

#include "arith/uarb.h"
#include "zcheck/advance.h"
#include "zcheck/bulk.h"
#include "zcheck/zlib_header.h"
#include "zcheck/zlib_record.h"

namespace chunkwarden {

// A run that meets the stream's failure before any match too far back for
// its window: it passes the bytes before the failing one, then ends with
// the counts, code and message of the one-byte step's run.
static int lookup_failure(zlib *zlib, uint32_t nbytes) {
  const zlib_measure *m = zlib->measure;
  const uint64_t passed = zlib->run_bytes + nbytes;

  if (m->fail.result == ZLIB_OK) {
    // The data runs out: every byte is taken, and the run returns after
    // the last one with the code of its last call.
    zlib->run_bytes = passed;
    zlib->compressed_digits = uarb_set(zlib->compressed_bytes, passed);
    if (passed == m->stream_bytes) {
      zlib->uncompressed_digits = uarb_set(zlib->uncompressed_bytes, m->fail.produced);
      zlib->rc = m->fail.rc;
      zlib->z.msg = const_cast<char *>(m->fail.msg);
    }
    return ZLIB_OK;
  }

  if (passed < m->fail.at) {
    zlib->run_bytes = passed;
    return ZLIB_OK;
  }
  // The bytes of this call before the failing one, counted as the one-byte
  // step counts them: a failing byte inflate did not take is subtracted
  // once more, down to nothing.
  const uint64_t before = m->fail.at - 1 - zlib->run_bytes;
  const uint64_t counted = m->fail.taken ? before + 1 : before >= 1 ? before - 1 : 0;
  zlib->compressed_digits = uarb_set(zlib->compressed_bytes, zlib->run_bytes + counted);
  zlib->uncompressed_digits = uarb_set(zlib->uncompressed_bytes, m->fail.produced);
  zlib->run_bytes = m->fail.at;
  zlib->rc = m->fail.rc;
  zlib->z.msg = const_cast<char *>(m->fail.msg);
  if (m->fail.result == ZLIB_FATAL) zlib_message(zlib, m->fail.unexpected);
  return m->fail.result;
}

int zlib_lookup(zlib *zlib, uint32_t nbytes) {
  const zlib_measure *m = zlib->measure;
  assert(zlib->state >= ZLIB_CMF && "zlib->state >= ZLIB_CMF");
  if (nbytes == 0) return ZLIB_OK;

  if (zlib->state == ZLIB_CMF) {
    // The two header bytes, handled as a run handles them as it reads
    // them; a measured stream holds both.
    zlib_header_byte(zlib, m->header[0]);
    zlib_header_byte(zlib, m->header[1]);
    zlib->run_bytes = 0;
  }

  const int window = zlib->window_bits;
  // Without a scan only the 32K window is known, and only it is tried.
  assert((m->scan_window != 0 || window == WINDOW_BITS_MAX) &&
         "measure->scan_window != 0 || window_bits == 15");
  const bool ends = window >= WINDOW_BITS_MAX || (m->scan_window != 0 && window >= m->scan_window);
  // The bulk check has left no match that ends in the failing byte itself.
  if (m->failed && (ends || m->far_bytes[window - WINDOW_BITS_MIN] > m->fail.at))
    return lookup_failure(zlib, nbytes);
  const uint64_t target = ends ? m->stream_bytes : m->far_bytes[window - WINDOW_BITS_MIN];
  assert(target > zlib->run_bytes && "target > zlib->run_bytes");

  const uint64_t passed = zlib->run_bytes + nbytes;
  if (passed < target) {
    zlib->run_bytes = passed;
    return ZLIB_OK;
  }

  const uint32_t in_bytes = uint32_t(target - zlib->run_bytes);
  zlib->run_bytes = target;
  zlib->compressed_digits = uarb_set(zlib->compressed_bytes, target);
  zlib->uncompressed_digits =
      uarb_set(zlib->uncompressed_bytes, ends ? m->output_bytes : m->far_produced[window - WINDOW_BITS_MIN]);

  if (!ends) {
    zlib->rc = Z_DATA_ERROR;
    zlib->z.msg = const_cast<char *>("invalid distance too far back");
    return ZLIB_TOO_FAR_BACK;
  }

  zlib->rc = Z_STREAM_END;
  zlib->state = ZLIB_ENDED;
  zlib_stream_ended(zlib, in_bytes, nbytes);
  return ZLIB_STREAM_END;
}

} // namespace chunkwarden
