// IHDR validation.
#pragma once

namespace chunkwarden {
struct file;

// Checks the IHDR fields of f and sets image_bytes/image_digits; stops the
// file (kind INVALID) with "IHDR: ..." on the first bad field.
void calc_image_size(file *f);

} // namespace chunkwarden
