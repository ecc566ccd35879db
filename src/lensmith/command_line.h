// lensmith's command line, apart from main() so that a harness can run it
// with the standard streams of its choice.
#pragma once

// Parses the arguments and runs the filter from INPUT (or standard input)
// to OUTPUT (or standard output); returns the exit status.  Never exits:
// --help, --version and a bad command line return their status too.  The
// standard streams are read and written through stdin, stdout and stderr
// as they are at the call.
int lensmith_main(int argc, char **argv);
