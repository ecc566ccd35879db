/* libchunkwarden: the checks and repairs of the chunkwarden command, for a
 * program that embeds them.  Plain C (C99 and later, and C++).
 *
 * A context (cw_open) holds the options and everything a check needs
 * between files; each call checks one file, from memory, a descriptor or a
 * path, and writes its repaired copy, when asked, to memory, a descriptor
 * or a path, and returns a result: the records the command's --json prints
 * for that file, as plain structs and as each record's JSON text.
 *
 * Threads: one context per thread at a time; any number of contexts may
 * run at once, each on its own thread.  The library installs no signal
 * handler, changes no signal mask, umask or locale, never exits and never
 * writes to the standard streams.
 *
 * A damaged file is a result, never a crash: every path a damaged input can
 * take ends the check of that file.  The library's own consistency checks
 * (assertions) stay: one that fails means a fault in the library, and
 * aborts the host process.  A host that must survive any fault runs the
 * checks in a process of its own.
 *
 * Outputs to a path are written as the command writes them: to a temporary
 * file beside the name, renamed over it once whole.  With no signal
 * handler of the library's, a host killed while a copy is written may
 * leave that temporary file (".NAME.XXXXXX") behind. */
#ifndef CHUNKWARDEN_H
#define CHUNKWARDEN_H

#include <stddef.h>
#include <stdint.h>

#if defined(CHUNKWARDEN_BUILDING) && defined(__GNUC__)
#define CW_API __attribute__((visibility("default")))
#else
#define CW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "MAJOR.MINOR.PATCH", as the command prints it. */
CW_API const char *cw_version(void);

/* The status bits of a file, the command's exit code bits. */
#define CW_STATUS_TOO_FAR_BACK 0x01
#define CW_STATUS_CRC_ERROR 0x02
#define CW_STATUS_BAD_LENGTH 0x04
#define CW_STATUS_TRUNCATED 0x08
#define CW_STATUS_FILE_ERROR 0x10 /* the file could not be read */
#define CW_STATUS_WRITE_ERROR 0x20
#define CW_STATUS_UNEXPECTED_ERROR 0x40

/* Strip levels (--strip=LEVEL). */
enum cw_strip { CW_STRIP_NONE = 0, CW_STRIP_BAD_CRC, CW_STRIP_UNSAFE, CW_STRIP_UNUSED,
                CW_STRIP_TRANSFORM, CW_STRIP_COLOR, CW_STRIP_ALL };
/* --salvage and --salvage=all. */
enum cw_salvage { CW_SALVAGE_NONE = 0, CW_SALVAGE_TRUSTED = 1, CW_SALVAGE_ALL = 2 };
/* The check of the image data on a second thread: as the command has it
 * (when more than one CPU is online), never, or for every file where the
 * result cannot differ. */
enum cw_concurrent { CW_CONCURRENT_AUTO = 0, CW_CONCURRENT_OFF = 1, CW_CONCURRENT_ALWAYS = 2 };

/* The largest IDAT chunk size, for `max` (--max with no value). */
#define CW_MAX_LARGEST 0x7fffffffu

/* The options of a context, the command's long options of the same names.
 * All zero (cw_options_init) is the command's default. */
typedef struct cw_options {
  int errors;         /* --errors: repair records and the error messages */
  int strip;          /* --strip=LEVEL: enum cw_strip */
  /* --strip=TYPE,... and --keep=TYPE,...: chunk types by name ("tIME"),
   * `count` of them (at most 64 each); ancillary types only for strip. */
  const char *const *strip_types;
  size_t strip_type_count;
  const char *const *keep_types;
  size_t keep_type_count;
  uint32_t max;       /* --max=N: the IDAT chunk size to write; 0: as found */
  int optimize;       /* --optimize: the smallest working window */
  int correct;        /* --correct: CRC errors repaired where proven */
  int salvage;        /* --salvage: enum cw_salvage */
  int list;           /* --list: a chunk record for every chunk */
  int concurrent;     /* enum cw_concurrent */
  int text;           /* the command's text lines and messages in the result */
  /* Outputs to a path, as the command writes them. */
  int no_clobber;     /* --no-clobber: an existing output is refused */
  int make_dirs;      /* --mkdir: the missing folders of an output are made */
  int keep_partial;   /* --keep-partial */
  int preserve;       /* --preserve: the copy takes the input's times */
  const char *backup; /* in place: --backup=SUFFIX, 1 to 255 bytes (null: none) */
} cw_options;

/* Every option at its default. */
CW_API void cw_options_init(cw_options *options);

typedef struct cw_context cw_context;

/* A context with these options (null: the defaults); null when an option
 * is not valid (a chunk type that is no type, too many of them, a critical
 * chunk to strip...) or memory is short. */
CW_API cw_context *cw_open(const cw_options *options);
CW_API void cw_close(cw_context *context);

/* Each record as the command's --json writes it: its JSON text, one object
 * without the end of line, valid UTF-8 (bytes of a name that are not are
 * written as the escapes "\udc80".."\udcff", which Python's surrogateescape
 * turns back into the bytes). */
typedef struct cw_json {
  const char *text;
  size_t length;
} cw_json;

/* The FILE record. */
typedef struct cw_file_record {
  cw_json json;
  const char *file;
  int status;           /* CW_STATUS_* bits */
  const char *findings; /* the words, comma-separated ("crc,optimized"); "" for none */
} cw_file_record;

/* A zlib stream: the summary line of one chunk's (or the image data's)
 * stream. */
typedef struct cw_stream {
  cw_json json;
  char chunk[5];          /* the chunk type */
  const char *reason;     /* "OK", "OPT", "TFB", "CHK" or "SKP" */
  const char *comp_level; /* "supfast" ... "maximum" */
  int file_bits;
  int ok_bits;            /* not for "SKP" */
  const char *zlib_rc;    /* "SKP" only, else null */
  const char *message;    /* "SKP" only, else null */
} cw_stream;

/* The read of the file abandoned. */
typedef struct cw_error {
  cw_json json;
  char chunk[5];          /* the chunk type, or "HEAD" */
  int status;
  const char *code;
  const char *read_errno;
  const char *write_errno;
  const char *message;
} cw_error;

/* A change the copy makes to the input (with `errors`). */
typedef struct cw_repair {
  cw_json json;
  char chunk[5];          /* the chunk type, or "HEAD" */
  int64_t offset;         /* -1: none */
  const char *fault;
  int64_t from;           /* -1: none */
  int64_t to;             /* -1: none */
  const char *action;
  const char *message;
} cw_repair;

/* A record with no struct of its own (a chunk of --list, a salvage). */
typedef struct cw_record {
  cw_json json;
} cw_record;

typedef struct cw_result {
  int status;             /* the file's status bits: the command's exit code for it */
  cw_file_record file;
  const cw_stream *streams;
  size_t stream_count;
  const cw_error *errors;
  size_t error_count;
  const cw_repair *repairs;
  size_t repair_count;
  const cw_record *chunks;
  size_t chunk_count;
  const cw_record *salvage;
  size_t salvage_count;
  /* A copy to memory: its bytes, when one was written (output_written). */
  const unsigned char *output;
  size_t output_size;
  int output_written;
  /* With the `text` option: what the command writes on standard output
   * and on standard error for the file. */
  const char *lines;
  size_t lines_size;
  const char *messages;
  size_t messages_size;
  /* Memory ran short while the records were gathered: some are missing. */
  int incomplete;
} cw_result;

/* The results of the calls below: 0, or one of these, with no result made. */
#define CW_OK 0
#define CW_EINVAL 1 /* an argument is not valid */
#define CW_ENOMEM 2 /* memory is short */

/* Where a file comes from. */
typedef enum cw_source_kind { CW_FROM_MEMORY = 0, CW_FROM_FD = 1, CW_FROM_PATH = 2 } cw_source_kind;
typedef struct cw_source {
  cw_source_kind kind;
  const void *data;   /* CW_FROM_MEMORY: the bytes, read in place for the call */
  size_t size;
  int fd;             /* CW_FROM_FD: read from its start, not closed */
  const char *path;   /* CW_FROM_PATH */
  /* The name the records give the file; null: the path, or "-". */
  const char *name;
} cw_source;

/* Where the repaired copy goes. */
typedef enum cw_target_kind {
  CW_TO_NONE = 0,     /* a check: no copy */
  CW_TO_MEMORY = 1,   /* into the result's `output` */
  CW_TO_FD = 2,       /* written whole to the descriptor once made, not closed */
  CW_TO_PATH = 3,     /* as the command's --out: temporary file and rename */
  CW_TO_IN_PLACE = 4  /* as --in-place (a source path only), with `backup` */
} cw_target_kind;
typedef struct cw_target {
  cw_target_kind kind;
  int fd;
  const char *path;
} cw_target;

/* One file from `source`, its copy to `target` (null: none). */
CW_API int cw_run(cw_context *context, const cw_source *source, const cw_target *target,
                  cw_result **result);

/* The common cases of cw_run. */
CW_API int cw_check_memory(cw_context *context, const void *data, size_t size, const char *name,
                           cw_result **result);
CW_API int cw_check_fd(cw_context *context, int fd, const char *name, cw_result **result);
CW_API int cw_check_path(cw_context *context, const char *path, cw_result **result);
/* The copy into the result's `output`. */
CW_API int cw_repair_memory(cw_context *context, const void *data, size_t size, const char *name,
                            cw_result **result);
CW_API int cw_repair_fd(cw_context *context, int in_fd, int out_fd, const char *name,
                        cw_result **result);
/* out_path null: in place. */
CW_API int cw_repair_path(cw_context *context, const char *path, const char *out_path,
                          cw_result **result);

CW_API void cw_result_free(cw_result *result);

#ifdef __cplusplus
}
#endif

#endif
