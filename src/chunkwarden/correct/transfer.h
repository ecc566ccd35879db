// Undoing a text-mode transfer of a PNG file.  The signature holds a CR LF,
// a lone LF and a 1A byte so that each way of converting line ends leaves a
// signature of its own; the conversions that lose information (which LF
// bytes stood alone) are undone chunk by chunk, the chunk CRCs choosing
// between the readings.
// It runs on the whole file in memory before the file's read starts, where
// no longjmp can cross it, so it holds its work in std::vector.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace chunkwarden {

enum transfer_kind : int {
  TRANSFER_NONE = 0,     // the signature is intact, or is no converted PNG signature
  TRANSFER_ALL_LF = 1,   // every LF made CR LF (FTP in ASCII mode)
  TRANSFER_BARE_LF = 2,  // only an LF not after a CR made CR LF (unix2dos)
  TRANSFER_CRLF = 3,     // CR LF made LF (dos2unix)
};

// The conversion the first bytes show.  A file cut at the 1A byte (six
// bytes, as an MS-DOS copy leaves it) is a cut file, not a conversion.
transfer_kind transfer_detect(const unsigned char *bytes, size_t size);
// Words for messages, e.g. "every LF made CR LF (a text-mode transfer)".
const char *transfer_text(transfer_kind kind);

struct transfer_result {
  // The stream as it was before the transfer.  For the two kinds that need
  // the CRCs, what follows IEND is kept as the input has it: it is no part
  // of the stream and has no CRC to decide it.
  std::vector<unsigned char> bytes;
  // The input offsets where CR bytes were removed (the offset of each CR),
  // or before which CR bytes were inserted (the offset of the LF after it),
  // ascending; transfer_input_offset maps through them.
  std::vector<int64_t> sites;
  bool inserted = false; // true: CR bytes were inserted (CR LF made LF undone); false: removed
  // Input offset of the first byte after IEND, kept as it is from there on
  // (the input size for TRANSFER_ALL_LF, which undoes every byte).
  int64_t tail = 0;
};

// Undoes the conversion of `kind` on the whole input.  False for
// TRANSFER_NONE, for an input whose signature is not that kind's, for
// bytes that conversion cannot have written (an LF without its CR), and,
// for TRANSFER_BARE_LF and TRANSFER_CRLF, when some chunk before IEND has
// no single reading whose CRC matches within the search's bounds (a chunk
// cut, damaged, ambiguous or with more changed line ends than are tried).
// TRANSFER_ALL_LF is undone exactly, without reading the chunks.
bool transfer_undo(transfer_kind kind, const unsigned char *bytes, size_t size,
                   transfer_result *result);

// The input offset of the byte at `offset` (0 to bytes.size()) in
// result->bytes; an inserted CR maps to the LF it stands before.
int64_t transfer_input_offset(const transfer_result *result, int64_t offset);

} // namespace chunkwarden
