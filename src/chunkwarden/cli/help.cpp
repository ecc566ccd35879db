// The help text, printed when the command line cannot be used or when it is
// asked for, and the version line.
#include <cstdio>
#include <cstdlib>

#include "cli/run.h"

namespace {

// One entry per line; usage() adds the newlines.
constexpr const char *help_text[] = {
    "  Tests, optimizes and optionally fixes the zlib header in PNG files.",
    "  Optionally, when fixing, strips ancillary chunks from the file.",
    "",
    "OPTIONS",
    "  OPERATION",
    "      By default each file is only tested for readability, and a summary of",
    "      the zlib issues found is given for every compressed chunk and for the",
    "      IDAT stream.",
    "    --optimize (-o):",
    "      Find the smallest deflate window size that the compressed data needs.",
    "    --strip=[none|crc|unsafe|unused|transform|color|all]:",
    "        none (default):   Retain all chunks.",
    "        crc:    Remove chunks with a bad CRC.",
    "        unsafe: Remove chunks that may be unsafe to retain if the image data",
    "                is modified.  This is set automatically if --max is given but",
    "                may be cancelled by a later --strip=none.",
    "        unused: Remove chunks not used by libpng when decoding an image.",
    "                This retains any chunks that might be used by libpng image",
    "                transformations.",
    "        transform: unused+bKGD.",
    "        color:  transform+iCCP and cHRM.",
    "        all:    color+gAMA and sRGB.",
    "      Only ancillary chunks are ever removed.  tRNS and sBIT are never",
    "      removed, because they change the exact meaning of the pixel values.",
    "      The known chunks listed below are handled in their own way by the",
    "      options above:",
    "        gAMA, sRGB [all]: These give the gamma encoding of the pixel",
    "            values.",
    "        cHRM, iCCP [color]: These give how colours are encoded.  iCCP also",
    "            gives the exact encoding of a pixel value, although most",
    "            programs ignore it.",
    "        bKGD [transform]: This is used by libpng transforms.",
    "    --max=<number>:",
    "      Use IDAT chunks of <number> bytes.  With no number the chunks have the",
    "      largest size allowed, 2^31-1 bytes.  Without this option the chunk",
    "      sizes found in the file are left as they are.  Giving it sets",
    "      --strip=unsafe automatically; that may be cancelled when every",
    "      unrecognised unsafe-to-copy chunk is known to be safe to copy across",
    "      a change in IDAT size, which holds for every chunk ever formally",
    "      proposed as a PNG extension.",
    "  MESSAGES",
    "      By default only a summary for each file is output.",
    "    --quiet (-q):",
    "      Do not output the summaries, except for files that cannot be read.",
    "      With two --quiets these are not output either.",
    "    --errors (-e):",
    "      Output errors from libpng and from this program (except too-far-back).",
    "    --warnings (-w):",
    "      Output warnings from libpng.",
    "    --report:",
    "      After the lines of each file, output one line for the file, with",
    "      --quiet too:",
    "        FILE <status> <findings> <name>",
    "      <status>: the exit code of the file alone, as 2 hexadecimal digits.",
    "      <findings>: what was found or changed, as a comma-separated list of",
    "      crc, length, too-far-back, check-bits (wrong zlib header check",
    "      bits), optimized (a smaller window written), dropped (a chunk left",
    "      out), trimmed (bytes after a stream or after IEND left out),",
    "      truncated, unreadable, write-error and unexpected; ok for none.",
    "      <name>: the file name as given, last, spaces and all.  With",
    "      --quiet, only these lines are output.",
    "    --json:",
    "      Output one JSON object per line instead of the text lines: one for",
    "      each summary line or ERR line, its fields under their names (file,",
    "      chunk, reason, comp_level, file_bits, ok_bits, compressed,",
    "      uncompressed, zlib_rc, status, code, read_errno, write_errno and",
    "      message, with its spaces), then one for each file, with file,",
    "      status and findings (the words above, as an array) and no chunk.",
    "      --quiet applies as with --report.  A byte of a name that is not",
    "      UTF-8 is written as the code point U+DC00 plus the byte, so that",
    "      every name reads back exactly (Python: surrogateescape).",
    "  OUTPUT",
    "      By default nothing is written.  A copy is written to a temporary",
    "      file beside its name and put in place only when the file could be",
    "      read (code below 16); otherwise nothing is left at the name, and what",
    "      stood there stays.  An output that names an input of the run is",
    "      refused, and the file is still checked.",
    "    --out=<file>:",
    "      Write the optimized or corrected version of the next PNG to <file>.",
    "      This overrides the two options that follow.",
    "    --suffix=<suffix>:",
    "      Set --out=<name><suffix> for all the files that follow, unless an",
    "      explicit --out overrides it for one file.",
    "    --prefix=<prefix>:",
    "      Set --out=<prefix><name> for all the files that follow, unless an",
    "      explicit --out overrides it for one file.  The two options can be",
    "      combined to add both a prefix and a suffix.",
    "    --in-place:",
    "      Replace each file that follows by its corrected copy, only when it",
    "      could be read and the copy differs; it keeps its mode, owner and",
    "      group.  A symbolic link is followed and its target repaired; other",
    "      hard links keep the original.  Not with --out, --prefix or --suffix.",
    "    --backup=<suffix>:",
    "      With --in-place, keep the original of each file replaced as",
    "      <name><suffix>.",
    "    --keep-partial:",
    "      Keep what was written of the copy of a file that could not be read",
    "      as well (not with --in-place).",
    "    --no-clobber:",
    "      Refuse an output name that already exists.",
    "    --mkdir:",
    "      Create the missing folders of each output name.",
    "  COMMAND LINE",
    "      An option applies to the file names after it; one after the last",
    "      file name has no effect, and a warning names it.  An unknown option",
    "      or a bad value is named, then this text follows.",
    "    --help (-h):",
    "      Output this text on standard output and exit with 0.",
    "    --version (-V):",
    "      Output the name and version of the program and exit with 0.",
    "    --:",
    "      End the options: every later argument is a file name, even one that",
    "      starts with -.",
    "  INTERNAL OPTIONS",
    "",
    "EXIT CODES",
    "  *** SUBJECT TO CHANGE ***",
    "  The exit code is a value in the range 0..127 that holds a bit mask of the",
    "  codes below.  The results of all the files are combined, so give one file",
    "  at a time to get a meaningful code.",
    "    0x01: The zlib too-far-back error existed in at least one chunk.",
    "    0x02: At least once chunk had a CRC error.",
    "    0x04: A chunk length was incorrect.",
    "    0x08: The file was truncated.",
    "  Codes below 16 are potentially recoverable: for a single file an exit",
    "  code below 16 means that the file could be read, with corrections when",
    "  the code is not zero.",
    "    0x10: The file could not be read, even with corrections.",
    "    0x20: The output file could not be written.",
    "          Also set when standard output could not be written.",
    "    0x40: An unexpected, potentially internal, error occured.",
    "  Incorrect command-line arguments make the program exit with 255.  Some",
    "  older systems only support 7-bit exit codes; on those, run the program",
    "  with invalid arguments first to see what an incorrect command line",
    "  returns there.",
    "",
    "DESCRIPTION",
    "  chunkwarden:",
    "  Tests each PNG file on the command line for errors.  By default errors",
    "  are not output: the program only returns an exit code and prints a",
    "  summary.  With --quiet (-q) the summaries are suppressed too and only",
    "  unexpected errors (internal errors and failures to open a file) are",
    "  output.  Known problems in PNG files are fixed while the file is read,",
    "  and the exit code says which problems were fixed.  In particular the",
    "  zlib error:",
    "",
    "        \"invalid distance too far back\"",
    "",
    "  which comes from an incorrect optimization of a zlib stream, is fixed in",
    "  every compressed chunk where it is met.  A fault in PNG stream integrity",
    "  caused by a libpng fault that wrote a wrong chunk length is fixed too,",
    "  and chunk CRC errors are fixed up automatically.",
    "",
    "  Setting one of the \"OUTPUT\" options makes the file, possibly modified,",
    "  be written to a new file.",
    "",
    "  Some PNG files with the zlib optimization problem can still be read by",
    "  libpng in some circumstances.  This program still detects the error",
    "  and, when asked, corrects it.",
    "",
    "  Every file named on the command line is processed in turn, unless an",
    "  invalid argument makes the program print this usage message instead,",
    "  or the program crashes.",
    "",
    "  The summary lines describe the issues met in the zlib compressed stream",
    "  of a chunk.  They have the following format, which is subject to",
    "  change:",
    "",
    "     chunk reason comp-level p1 p2 p3 p4 file",
    "",
    "  p1 to p4 depend on the reason; there are always 8 space-separated",
    "  fields.  The formats for each reason are:",
    "",
    "     chunk ERR status code read-errno write-errno message file",
    "     chunk SKP comp-level file-bits zlib-rc compressed message file",
    "     chunk ??? comp-level file-bits ok-bits compressed uncompress file",
    "",
    "  The various fields are",
    "",
    "$1 chunk:      The chunk type of a chunk in the file or 'HEAD' if a problem",
    "               is reported by libpng at the start of the IDAT stream.",
    "$2 reason:     One of:",
    "          CHK: A zlib header checksum was detected and fixed.",
    "          TFB: The zlib too far back error was detected and fixed.",
    "          OK : No errors were detected in the zlib stream and optimization",
    "               was not requested, or was not possible.",
    "          OPT: The zlib stream window bits value could be improved (and was).",
    "          SKP: The chunk was skipped because of a zlib issue (zlib-rc) with",
    "               explanation 'message'",
    "          ERR: The read of the file was aborted.  The parameters explain why.",
    "$3 status:     For 'ERR' the accumulate status code from 'EXIT CODES' above.",
    "               This is printed as a 2 digit hexadecimal value",
    "   comp-level: The recorded compression level (FLEVEL) of a zlib stream",
    "               expressed as a string {supfast,stdfast,default,maximum}",
    "$4 code:       The file exit code; where stop was called, as a fairly terse",
    "               string {warning,libpng,zlib,invalid,read,write,unexpected}.",
    "   file-bits:  The zlib window bits recorded in the file.",
    "$5 read-errno: A system errno value from a read translated by strerror(3).",
    "   zlib-rc:    A zlib return code as a string (see zlib.h).",
    "   ok-bits:    The smallest zlib window bits value that works.",
    "$6 write-errno:A system errno value from a write translated by strerror(3).",
    "   compressed: The count of compressed bytes in the zlib stream, when the",
    "               reason is 'SKP'; this is a count of the bytes read from the",
    "               stream when the fatal error was encountered.",
    "$7 message:    An error message (spaces replaced by _, as in all parameters),",
    "   uncompress: The count of bytes from uncompressing the zlib stream; this",
    "               may not be the same as the number of bytes in the image.",
    "$8 file:       The name of the file (this may contain spaces).",
};

} // namespace

namespace {

// Shared by usage() and print_help(), which differ only in the stream they pass and in how they
// exit. Nothing here flushes or looks at a result: a failed write sets the error indicator of the
// stream, which stays set, and print_help() relies on exit_after_output() to find it there. A new
// caller that needs to know whether the text got out has to make that check as well.
void write_help(const char *program, FILE *stream) {
  // The usage line is kept out of help_text because it is the one line that depends on the run.
  // The name goes in through %s, so a percent sign in it is printed as it stands; it must be a
  // real string, never null. With the name chunkwarden the line reads "Usage: chunkwarden
  // {[options] png-file}".
  fprintf(stream, "Usage: %s {[options] png-file}\n", program);
  // The bounds come from the array itself, so lines can be added to or removed from help_text
  // without a count or an end marker to keep in step. The order of the entries is the order of the
  // output.
  for (const char *line : help_text) {
    // fputs takes the entry as plain text, not as a format, so a percent sign put into the help
    // needs no doubling. Unlike puts it adds no newline, which is why one is written separately.
    fputs(line, stream);
    // Every entry gets exactly one newline here, so an empty entry comes out as a blank line, and
    // an entry that ended in a newline of its own would leave an unwanted gap after it.
    putc('\n', stream);
  }
}

// Asked for, the text is the output of the run: one that cannot be written
// fails as the summary lines do.
[[noreturn]] void exit_after_output() {
  // Both tests are needed. Output may still sit in the buffer, and a full disk or a closed pipe
  // then shows only when it is flushed; exit() would flush too, but would drop the failure
  // silently. The long help text can also go out in several pieces: when an early piece fails, the
  // last flush may still succeed, and only the error indicator read by ferror remembers the loss.
  // The flush has to come first, because it can set that indicator itself.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    // The message goes to standard error, since standard output is the stream that just failed.
    // perror adds a colon and the text for errno, giving for example "chunkwarden: standard
    // output: No space left on device". It reads errno as the failed call left it, so no other
    // library call should be put between the test and this line.
    perror("chunkwarden: standard output");
    // This is the 0x20 of the EXIT CODES table in help_text, 32 in decimal, which is documented
    // there as also covering standard output. The number is written out here and in the text
    // separately, so a change to one has to be made to the other.
    exit(0x20);
  }
  // Reached only when the flush succeeded and no earlier write failed, so 0 tells a script that
  // the whole text was handed over to the system. Both paths of the function end in exit(), which
  // is what the noreturn attribute promises; a path that fell off the end would be undefined
  // behaviour.
  exit(0);
}

} // namespace

// Ends the process, so a caller cannot carry on with the files after calling it. A message that
// names the bad option has to be printed before the call, as the help text says it is.
void usage(const char *program) {
  // Standard error keeps the help out of a redirected standard output, where a script expects
  // summary or JSON lines and not an explanation of its mistake.
  write_help(program, stderr);
  // The documented result codes are single bits from 0x01 to 0x40, and all of them together make
  // 1+2+4+8+16+32+64 = 127. 255 has the bit 0x80 as well, so a rejected command line cannot be
  // confused with any combination of file results. It is also the largest value that fits an 8-bit
  // exit status.
  exit(255);
}

// Prints the same text as usage(), but as a successful run: the output can be piped into a pager
// or a file, and the exit code tells whether it was written. It does not return either.
void print_help(const char *program) {
  write_help(program, stdout);
  // The results of the writes in write_help() were not looked at, so this call is what turns a
  // failed one into exit code 0x20. A plain exit(0) here would report success for a help text cut
  // short.
  exit_after_output();
}

// Takes no program name, unlike the two functions above: the line begins with a fixed name, so it
// stays the same when the program is started through a link or under another path.
void print_version() {
  // CHUNKWARDEN_VERSION has to be a string, since it is printed with %s; a bare number there would
  // be undefined behaviour. Name and version are separated by one space and end with the newline,
  // so a script can split the line at the space.
  printf("chunkwarden %s\n", CHUNKWARDEN_VERSION);
  // A line this short usually still sits in the buffer when printf returns, if the output goes to
  // a file or a pipe, so the result of printf would say little. The flush made here is where a
  // failed write shows.
  exit_after_output();
}
