// The client's watch on the server's silence: while the client waits for
// an answer (the handshake's, or a message's acknowledgement), a thread
// of its own counts the time since the last datagram from the server.
// After 5 s it says on standard error what the client waits for and what
// is likely wrong; after --max-silence seconds, if given, it ends the
// client with its own exit status.
#ifndef KELTCP_APPS_SILENCE_H
#define KELTCP_APPS_SILENCE_H

// The exit status of a client that --max-silence ended: none of 0 (the
// end of input), 1 (a failed socket call) and 2 (a bad command line).
constexpr int kSilenceExitStatus = 3;

// Starts the watch; once, after the options. `program` is the name the
// client's messages go by.
void start_silence_watch(const char *program);
// The client now waits for the handshake (`message` 0) or for the
// acknowledgement of message `message` (from 1); -1: it waits for nothing.
void waiting_for(long message);

#endif
