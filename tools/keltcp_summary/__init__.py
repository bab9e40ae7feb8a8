"""keltcp_summary: what happened in one run of the KEL-TCP client and server.

Reads the trace the text client wrote and, optionally, the one the text
server wrote in the same run, and prints one row per message (its size,
the wait attempts it took, the datagrams of it the client's loss emulator
dropped, and its outcome), the totals of the run, and the invariants of
the protocol, checked.

Either trace may come from a program built at any level (1 to 4) and with
debug 1 or 0; the tool tells them apart from the trace itself.

Modules, by concern:
  texts         every trace text the tools recognise
  reader        the line reader (one generator over the file, a bound on a
                line's length, a line cut off), TraceError, the input's messages
  client_trace  the client's records and parser, a state per trace phase
  server_trace  the server's records and parser
  traces        the names of the four above, gathered
  align      lining up the two traces, each message's outcome, and both
             traces' steps in one order for the ladder
  outcomes   the outcomes' names and colours
  report     the report, its totals and invariants, the CSV, and a level's words
  settings   the programs' settings lines, and the check that both ran at one level
  disturbed  the warning on a run with more attempts than the drops explain,
             and the cause the run's figures point to
  events     the programs' event logs (--events): the round trip, the time lines
  drawing    what the drawings share: escaping, axis steps, titles that fit;
             the ladder's range and bounds, which the help tells
  plot       the per-message bar plot (--svg)
  ladder     the ladder of a range of messages (--ladder, --mermaid)
  ladder_scale  the ladder to scale in time, from the event logs
  timeplot   the time-sequence graph (--time-plot)
  runfolder  a run folder (scripts/run-pair.sh --out DIR): its files
  html_report  the run as one self-contained HTML page (--html)
  compare    two run folders side by side (--compare)
  cli        the command line
  model      the protocol's model: drops from the emulator's threshold, sends,
             deliveries and losses given up per level, time per message
  sweep      the sweep's rows (scripts/sweep.sh), one per run from this package's
             reading of its traces, the CSV, and the distance to the model
  sweep_plot the sweep's figures beside the model
"""
