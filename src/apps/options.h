// Shared by the two programs: the command-line options that set the
// engine's settings for one run, and the settings line that tells, on
// standard error, how the run was made.
//
//   --level 1-4  --loss 0-100  --timeout µs  --debug 0|1  --seed N
//   --early-end[=0|1]  --events FILE
//   --delay µs  --jitter µs  --burst N  --duplicate 0-100   (the channel)
//   --max-silence S                                         (client only)
//   --help  --version
//
// Every option's default is the build's value; without options a program
// runs exactly as built, with the generator of the loss emulator unseeded,
// which draws what seed 1 draws.
//
// A program names itself to people (usage, --version, error messages) by
// the name it was started under, so that an installed keltcp-client says
// keltcp-client. The settings line keeps the side's fixed name ("client:
// settings ..."), since tools read it.
#ifndef KELTCP_APPS_OPTIONS_H
#define KELTCP_APPS_OPTIONS_H

// The last component of `argv0`, or `side` when there is none (no argv[0],
// an empty one, or one that ends in '/').
const char *program_name(const char *argv0, const char *side);

// Reads the options of `side` ("client" or "server") from argv and sets
// the engine's settings from them; must run before the program's socket is
// made. Returns -1 when the program goes on (the settings line has then
// been written on standard error), or the status to exit with at once:
// 0 after --help or --version (printed on standard output; 1, told on
// standard error, when standard output cannot take them), 2 for an
// unknown option, a missing or bad value, or a stray argument, told in one
// line on standard error; 2 also for an event log that cannot be opened.
int take_options(const char *side, int argc, char **argv);

// The client's --max-silence, in seconds; 0 when not given (no limit).
extern unsigned max_silence_s;

#endif
