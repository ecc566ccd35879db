/* The header compiles as C99 (-std=c99 -pedantic), and a C program links
 * the library and checks a file in memory with it. */
#include <chunkwarden.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  static const unsigned char not_png[] = "not a PNG file";
  cw_options options;
  cw_context *context;
  cw_result *result = NULL;
  int failed = 0;
  cw_options_init(&options);
  options.errors = 1;
  context = cw_open(&options);
  if (context == NULL) return 1;
  if (cw_check_memory(context, not_png, sizeof not_png - 1, "x.png", &result) != CW_OK) return 1;
  if ((result->status & CW_STATUS_FILE_ERROR) == 0) failed = 1;
  if (strcmp(result->file.file, "x.png") != 0) failed = 1;
  if (result->error_count != 1 || strcmp(result->errors[0].code, "libpng") != 0) failed = 1;
  printf("%s %d %s\n", cw_version(), result->status, result->file.json.text);
  cw_result_free(result);
  cw_close(context);
  return failed;
}
