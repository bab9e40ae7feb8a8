// Shared by the two programs: how the trace on standard output is written,
// and how the program ends.
//
// On a terminal the trace is line-buffered, each line out as it is made.
// Anywhere else (a file, a pipe) it is written in blocks, and every thread
// flushes just before it waits (see flush_output in the transport core), so
// that the trace is out whenever traffic pauses. SIGINT, SIGTERM and SIGHUP
// are taken by a thread of their own, which lets the server print what it
// has acknowledged, writes the program's end note, flushes every stream and
// ends the process by the same signal, so that no line is lost to them.
// The end is bounded: a trace that does not move for 5 s (a pipe nobody
// reads) is given up; one going into a regular file that still grows is
// written out whole, within a minute. A signal that the program was started ignoring stays
// ignored.
//
// A trace that cannot be written ends the program: one line on standard
// error, "<program>: cannot write the trace on standard output: <reason>",
// and exit status 1.
#ifndef KELTCP_APPS_TRACE_OUTPUT_H
#define KELTCP_APPS_TRACE_OUTPUT_H

// Sets the trace's buffering and starts the signal thread. Must run before
// any other thread exists (the signals' mask is inherited from it).
// `program` names the program in its messages (the name it was started
// under);
// `at_end`, when not null, is called once when the process ends, whichever
// way (a signal taken, a failed trace, exit), before the last flush.
// Returns false, having said why on standard error, when the thread cannot
// be started; the program must then not go on.
bool start_trace_output(const char *program, void (*at_end)());

// Says on standard error that the trace cannot be written, with the
// system's reason (an errno value, 0 when unknown), and ends the process
// with status 1.
[[noreturn]] void trace_output_failed(int reason);

// For a normal end: flushes standard output and returns `status`, or ends
// the process as trace_output_failed does when the trace could not be
// written, now or earlier.
int finish_trace_output(int status);

#endif
