// The UTF-8 rule that the JSON records and the CHUNK lines both write text by.
#pragma once
#include <cstddef>

namespace chunkwarden {

// The length of the valid UTF-8 sequence at p (1 to 4), where `left` bytes
// (at least 1) remain, or 0 when the byte at p does not start one that fits:
// no overlong forms, no surrogates, nothing above U+10FFFF.
int utf8_length(const unsigned char *p, size_t left);

} // namespace chunkwarden
