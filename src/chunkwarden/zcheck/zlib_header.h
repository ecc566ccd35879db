// The zlib stream format: a two-byte header (CMF, then FLG), the deflate
// data, and the Adler-32 of the uncompressed data in four bytes.
#pragma once

namespace chunkwarden {

constexpr int ZLIB_HEADER_BYTES = 2;
constexpr int ZLIB_TRAILER_BYTES = 4;

// CMF: the compression method CM in the low four bits, CINFO (the base-2
// logarithm of the window size, less 8) in the high four.
constexpr int CMF_CM_MASK = 0x0f;
constexpr int CMF_CINFO_SHIFT = 4;
constexpr int CM_DEFLATE = 8;
constexpr int WINDOW_BITS_MIN = 8;  // CINFO 0: a 256-byte window
constexpr int WINDOW_BITS_MAX = 15; // CINFO 7: 32K, the most deflate uses
// CMF of a deflate stream with a 32K window.
constexpr int CMF_DEFLATE_32K =
    CM_DEFLATE | (WINDOW_BITS_MAX - WINDOW_BITS_MIN) << CMF_CINFO_SHIFT;
static_assert(CMF_DEFLATE_32K == 0x78, "CMF of deflate with a 32K window");

// FLG: FLEVEL in the top two bits, FDICT (a preset dictionary follows the
// header) below them, and FCHECK in the low five, chosen so that
// CMF * 256 + FLG is a multiple of ZLIB_HEADER_CHECK.
constexpr int FLG_FLEVEL_SHIFT = 6;
constexpr int FLG_FDICT = 0x20;
constexpr int FLG_FCHECK_MASK = 0x1f;
constexpr int ZLIB_HEADER_CHECK = 31;
static_assert((CMF_DEFLATE_32K * 256 + 0xda) % ZLIB_HEADER_CHECK == 0,
              "78 da: a valid header");

// The window CMF declares, in bits.
constexpr int cmf_window_bits(int cmf) { return (cmf >> CMF_CINFO_SHIFT) + WINDOW_BITS_MIN; }
// CMF with its window replaced by one of `window_bits`.
constexpr int cmf_with_window(int cmf, int window_bits) {
  return (cmf & CMF_CM_MASK) | (window_bits - WINDOW_BITS_MIN) << CMF_CINFO_SHIFT;
}

} // namespace chunkwarden
