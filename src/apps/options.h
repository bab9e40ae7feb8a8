// Shared by the two programs: the command-line options that set the
// engine's settings for one run, and the settings line that tells, on
// standard error, how the run was made.
//
//   --level 1-4  --loss 0-100  --timeout µs  --debug 0|1  --seed N
//   --help  --version
//
// Every option's default is the build's value; without options a program
// runs exactly as built, with the generator of the loss emulator unseeded.
#ifndef KELTCP_APPS_OPTIONS_H
#define KELTCP_APPS_OPTIONS_H

// Reads the options of `program` ("client" or "server") from argv and sets
// the engine's settings from them; must run before the program's socket is
// made. Returns -1 when the program goes on (the settings line has then
// been written on standard error), or the status to exit with at once:
// 0 after --help or --version (printed on standard output), 2 for an
// unknown option, a missing or bad value, or a stray argument, told in one
// line on standard error.
int take_options(const char *program, int argc, char **argv);

#endif
