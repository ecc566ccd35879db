/*
 * Passes one_file to the argument loop, whose result is the exit code.
 */
#include "driver/run.h"

int main(int argc, char **argv) { return run_command_line(argc, argv, one_file); }
