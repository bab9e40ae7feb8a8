"""keltcp_summary: what happened in one run of the KEL-TCP client and server.

Reads the trace the text client wrote and, optionally, the one the text
server wrote in the same run, and prints one row per message (its size,
the wait attempts it took, the datagrams of it the client's loss emulator
dropped, and its outcome), the totals of the run, and the invariants of
the protocol, checked.

Either trace may come from a program built at any level (1 to 4) and with
debug 1 or 0; the tool tells them apart from the trace itself.

Modules, by concern:
  traces     the lines the programs print, and reading a trace
  align      lining up the two traces, and each message's outcome
  outcomes   the outcomes' names and colours
  report     the report, its totals and invariants, and the CSV
  drawing    what the drawings share
  plot       the per-message bar plot (--svg)
  cli        the command line
"""
