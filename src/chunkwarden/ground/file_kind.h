// What a file that is not a PNG starts like, when its first bytes say so
// plainly: the kinds of file people take for a PNG (a photo saved under a
// .png name, a web page saved in place of the image it showed).
#pragma once
#include <cstddef>

namespace chunkwarden {

enum file_kind : int {
  FILE_KIND_UNKNOWN, // nothing plain: no line, no JSON member
  FILE_KIND_GIF,
  FILE_KIND_JPEG,
  FILE_KIND_WEBP,
  FILE_KIND_PDF,
  FILE_KIND_ZIP,
  FILE_KIND_BMP,
  FILE_KIND_TIFF,
  FILE_KIND_GZIP,
  FILE_KIND_HTML,
  FILE_KIND_TEXT,
  FILE_KIND_COUNT // not a kind: the number of them
};

// How many of a file's first bytes file_kind_of looks at, at most.
constexpr size_t file_kind_head = 256;

// The kind that the file's first `size` bytes (all of them, up to
// file_kind_head: fewer only where the file is that short) show.
file_kind file_kind_of(const unsigned char *head, size_t size);

// The kind's name, the value of the JSON member "looks_like" ("JPEG");
// null for FILE_KIND_UNKNOWN.
const char *file_kind_name(file_kind kind);
// The line said with the errors option, without the file's name: "not a
// PNG file: it starts like a JPEG"; null for FILE_KIND_UNKNOWN.
const char *file_kind_text(file_kind kind);

} // namespace chunkwarden
