// Status bits of a file (ORed into the exit code) and the kinds of stop.
#pragma once

// Status bits, the OR of which over every file is the exit code.
constexpr int ZLIB_ERROR = 0x01;       // a stream had the too-far-back fault
constexpr int CRC_ERROR = 0x02;        // a chunk CRC did not match
constexpr int STREAM_ERROR = 0x04;     // a chunk length was wrong
constexpr int TRUNCATED = 0x08;        // the input ended early
constexpr int FILE_ERROR = 0x10;       // the file could not be read
constexpr int WRITE_ERROR = 0x20;      // the output could not be written
constexpr int UNEXPECTED_ERROR = 0x40; // an internal or impossible condition

// Stop kinds: the cause passed to stop() and emit_error().
constexpr int WARNINGS = 1;
constexpr int LIBPNG = 2;
constexpr int ZLIB = 3;
constexpr int INVALID = 4;
constexpr int READ = 5;
constexpr int WRITE = 6;
constexpr int UNEXPECTED = 7;
