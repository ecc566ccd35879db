/*
 * Hands the command line to run_program and returns its result as the exit status.
 */
#include "cli/run.h"

int main(int argc, char **argv) {
  return chunkwarden::run_program(argc, argv);
}
