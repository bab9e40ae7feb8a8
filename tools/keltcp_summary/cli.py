"""The command line: reads the traces, lines them up, and writes the report,
the CSV and the drawings asked for."""

import argparse
import gc
import os
import sys
import textwrap

from . import disturbed, events, runfolder, settings
from .align import combine
from .drawing import DEFAULT_COUNT, MOST_MESSAGES, MOST_ROWS, parse_range
from .report import invariants, report, write_csv
from .client_trace import parse_client
from .reader import TraceError, TraceLines, read_input, split_input
from .server_trace import parse_server

PROG = "keltcp-summary"

DESCRIPTION = """\
Summarises one run of the KEL-TCP pair from the client's trace and,
optionally, the server's trace of the same run (the order of the two files
does not matter; "-" reads standard input).

For each message: its number, its size in bytes (the line, its newline and
its NUL), the wait attempts it took, the datagrams of it (data, and ACKs
answering a repeated SYN-ACK) that the client's emulator dropped, and its
outcome:
  acknowledged              the right ACK came back
  given up                  "Perte Acceptée": the client stopped resending
With the server's trace the tool tells the given-up messages apart:
  given up, missing         the server did not deliver it: none of its
                            datagrams reached the server, or they met it as
                            a repeat or as a PDU it did not expect (when the
                            two traces line up, the row says which)
  given up, but arrived     only its ACKs were lost; the server moved on
                            to the next sequence bit, so the next message,
                            which carries the same bit, was taken for a
                            repeat and went missing in its place (the row
                            says so only when the traces show it)
  acknowledged, but missing the client took an ACK for its answer, but the
                            server did not deliver it: the ACK of a repeat,
                            or a late ACK of an earlier message, which the
                            row names
Then the totals, with a warning when the run was disturbed (stale ACKs,
answers that came after their attempt had ended, beyond 5 % of the wait
attempts) that names the cause the run's figures point to (a timeout below
the round trip, the channel's jitter or duplication, or else a busy
machine); with the programs' event logs, the round trip and the run's time;
and the protocol's invariants, checked (a plain line for any that fails):
  level 2       every message is delivered once, in order;
  levels 3, 4   missing = accepted losses, or one fewer when the input ends
                inside a run of given-up messages one of which had arrived;
  levels 2-4    the first eight messages, and all before the first accepted
                loss, arrive;
  settings      with both sides' settings lines, the two ran at one level.

The settings lines ("client: settings level=2 loss=10 timeout=1000 debug=1
seed=7 version=1.0", which each program writes on standard error as it
starts) come from --settings, or from the file beside each trace named as
the trace with the extension .settings (client.log: client.settings), or
from the trace itself when standard error went into it. The report's header
and the plot's title show them.
"""

EPILOG = """\
exit status: 0 when every invariant holds, 1 when one fails, 2 for bad
input (not a trace, an empty file, a trace cut off in the middle, a line
longer than 64 KiB), an output the system refuses, or bad usage.

examples:
  ./build/server > server.log & ./build/client < demo/sample.txt > client.log
  kill %1
  tools/keltcp-summary client.log server.log
  tools/keltcp-summary --svg run.svg --csv client.log server.log > rows.csv
  tools/keltcp-summary --ladder ladder.svg --messages 5-12 client.log server.log
  tools/keltcp-summary --mermaid ladder.md --skip-plain client.log server.log
  scripts/run-pair.sh --out runs/a --loss 10 < demo/sample.txt
  tools/keltcp-summary runs/a --html a.html
  tools/keltcp-summary --compare runs/a runs/b --html a-b.html
"""


def load(paths, input_path, steps=False, settings_paths=(), partial=False, events_paths=()):
    traces = []
    stdin_used = False
    for path in paths:
        if path == "-":
            if stdin_used:
                raise TraceError("standard input can be read only once")
            stdin_used = True
        lines = TraceLines(path, partial)
        traces.append((lines.role, lines, lines.name))
    roles = [r for r, _, _ in traces]
    if roles.count("client") != 1:
        if "client" not in roles:
            raise TraceError(f"{traces[0][2]} is the server's trace: the summary needs the client's trace "
                             "(and, if you have it, the server's)")
        raise TraceError(f"{traces[0][2]} and {traces[1][2]} are both client traces: give the client's "
                         "and the server's")
    client = server = None
    # The parsers make records that live as long as the run: the cyclic
    # collector, which would look them all over again and again as they
    # grow in number, has nothing to take while they are made; once made,
    # they are left out of its later rounds.
    gc.disable()
    try:
        for role, lines, name in traces:
            if role == "client":
                client = parse_client(lines, name, steps, partial)
            else:
                server = parse_server(lines, name, steps, partial)
            lines.close()
    finally:
        gc.enable()
    gc.freeze()
    input_texts = None
    if input_path is not None:
        data, _ = read_input(input_path)
        input_texts = split_input(data)
    found = settings.gather(settings_paths, [(role, lines, path) for (role, lines, _), path in zip(traces, paths)])
    if server is not None and server.kernel_drops is None and "server" in found:
        server.kernel_drops = found["server"].kernel_drops
    logs = events.gather(events_paths, [(role, path) for (role, _, _), path in zip(traces, paths)])
    run = combine(client, server, input_texts, logs, found)
    run.settings = found
    run.extra_checks, notes = settings.checks(run, run.settings)
    run.notes.extend(notes)
    run.timing = events.analyse(logs, run)
    if "server" in logs and run.timing is None:
        run.notes.append(f"{logs['server'].name}: the server's event log alone gives no figure: the round trip "
                         "and the time lines need the client's too")
    for log in logs.values():
        if log.cut:
            run.notes.append(f"{log.name}: its last line was cut short (the program was stopped while writing it) "
                             "and is left out")
    run.warning = disturbed.warning(run)
    fooled = disturbed.fooled(run)
    if fooled is not None:
        run.notes.append(fooled)
    return run


class Parser(argparse.ArgumentParser):
    def print_help(self, file=None):
        # argparse's own passes over a failed write: this one lets it be told.
        (file or sys.stdout).write(self.format_help())


def output_failed(e):
    """The system's refusal (a full disk, a closed output), not a fault of
    the tool: told in one line, status 2. What is still buffered for
    standard output is dropped, so that the exit does not try to write it
    again."""
    where = e.filename if e.filename else "standard output"
    sys.stderr.write(f"{PROG}: {where}: {e.strerror or e}\n")
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    return 2


def main(argv):
    # A usage of one line: an error is then told in two.
    parser = Parser(prog=PROG, usage="%(prog)s [options] [TRACE ...]", description=DESCRIPTION,
                    epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("traces", nargs="*", metavar="TRACE",
                        help="the client's trace, and optionally the server's, in either order "
                             "(default and \"-\": standard input); or a run folder (scripts/run-pair.sh "
                             "--out DIR), which gives both traces, their settings lines and the input")
    parser.add_argument("--html", metavar="FILE",
                        help="also write the report as one self-contained HTML page to FILE: settings, "
                             "verdict, messages, ladder, totals, glossary, and the traces")
    parser.add_argument("--compare", action="store_true",
                        help="set two run folders side by side (RUN_A RUN_B): settings, totals against the "
                             "model, the differences in words, the first messages' ladders; with --html, "
                             "as a page")
    parser.add_argument("--svg", metavar="FILE", help="also write a plot of the run to FILE (SVG)")
    parser.add_argument("--csv", action="store_true",
                        help="print the rows as CSV instead of the report (invariants that fail go to "
                             "standard error); rows end in CR LF and a field is quoted when it holds a CR, "
                             "a line feed, a comma or a quote")
    parser.add_argument("--input", metavar="FILE",
                        help="the file the client read: gives the whole text of every message, NUL "
                             "bytes included, even when the traces do not carry it (they show a text up to "
                             "its first NUL)")
    parser.add_argument("--settings", metavar="FILE", action="append", default=[],
                        help="a file holding a program's settings line (given once for each side at most); "
                             "by default the file beside each trace, named as the trace with .settings")
    parser.add_argument("--events", metavar="FILE", action="append", default=[],
                        help="a program's event log (its --events FILE), once for each side, in either order; "
                             "by default the file beside each trace named as the trace with .ndjson "
                             "(client.log: client.ndjson). Adds the round trip and the time lines")
    parser.add_argument("--time-plot", metavar="FILE",
                        help="write a time-sequence graph of the run to FILE (SVG): time across, the message "
                             "number up; needs the client's event log")
    parser.add_argument("--partial", action="store_true",
                        help="a client's trace cut short (CTRL+C on a stuck client): summarise the messages "
                             "that completed and say where it stops")
    ladder = parser.add_argument_group(
        "the ladder", textwrap.fill(width=78, text="the exchange drawn as a sequence diagram: the client's and the server's lines, one "
        "arrow per datagram that left a sender's emulator or was dropped by it (a cross), what the receiver "
        "did with it, the client's silent wait attempts, and each message's outcome; time runs downward in "
        "the order of events (the traces carry no clock), or to scale when the event logs are given (--events). "
        "The handshake is drawn with a range that starts "
        f"at message 1. At most {MOST_MESSAGES} messages, and {MOST_ROWS} rows, are drawn: a longer range "
        "is refused."))
    ladder.add_argument("--ladder", metavar="FILE", help="write the ladder to FILE (SVG)")
    ladder.add_argument("--mermaid", metavar="FILE",
                        help="write the ladder to FILE as a Mermaid sequenceDiagram in a Markdown code block")
    ladder.add_argument("--messages", metavar="A-B",
                        help=f"the messages to draw, A to B, or A alone (default: the first {DEFAULT_COUNT})")
    ladder.add_argument("--skip-plain", "--interesting", dest="interesting", action="store_true",
                        help=f"leave out the messages that went through at once (sent once, answered at the "
                             f"first attempt, delivered) and draw the others: the first {DEFAULT_COUNT}, or those "
                             "of --messages (--interesting: the same, its former name)")
    if sys.stdout is None:
        # Started with its standard output closed: nothing could be told.
        if sys.stderr is not None:
            sys.stderr.write(f"{PROG}: standard output is closed\n")
        return 2
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        if e.code == 0:
            # --help: it is told only once it has reached the output.
            try:
                sys.stdout.flush()
            except OSError as err:
                return output_failed(err)
        return e.code
    except OSError as err:
        return output_failed(err)
    if args.compare:
        if len(args.traces) != 2 or not all(os.path.isdir(p) for p in args.traces):
            parser.error("--compare takes two run folders: RUN_A RUN_B")
        others = [o for o, given in (("--csv", args.csv), ("--svg", args.svg), ("--ladder", args.ladder),
                                     ("--mermaid", args.mermaid), ("--input", args.input)) if given]
        if others:
            parser.error(f"--compare writes its text and, with --html, its page: {others[0]} is for one run")
        from .compare import main as compare_main
        return compare_main(args.traces, args.html, PROG)
    folder = None
    if len(args.traces) == 1 and os.path.isdir(args.traces[0]):
        try:
            folder = runfolder.RunFolder(args.traces[0])
        except TraceError as e:
            parser.error(str(e))
        args.traces = folder.traces()
        if args.input is None:
            args.input = folder.input()
    paths = args.traces or ["-"]
    if len(paths) > 2:
        parser.error("at most two traces: the client's and the server's")
    first_last = None
    if args.messages is not None:
        first_last = parse_range(args.messages)
        if first_last is None:
            parser.error(f"--messages {args.messages}: give A-B, with 1 <= A <= B, or A alone")
    if (args.messages is not None or args.interesting) and not (args.ladder or args.mermaid):
        parser.error("--messages and --skip-plain choose what --ladder and --mermaid draw: give one of them")
    try:
        steps = bool(args.ladder or args.mermaid or args.html)
        if folder is not None:
            run = folder.load(load, steps, args.settings, args.partial, args.input, args.events)
        else:
            run = load(paths, args.input, steps=steps, settings_paths=args.settings, partial=args.partial,
                       events_paths=args.events)
        if args.time_plot:
            if run.timing is None:
                raise TraceError(f"--time-plot {args.time_plot}: needs the client's event log (--events FILE, or "
                                 "the .ndjson file beside the client's trace)")
            from .timeplot import write_time_plot
            write_time_plot(run, args.time_plot)
        if args.html:
            from .html_report import write_report
            write_report(run, args.html, paths)
        if args.svg:
            from .plot import write_svg
            write_svg(run, args.svg)
        if args.ladder or args.mermaid:
            from .ladder import choose, write_ladder_mermaid, write_ladder_svg
            chosen = choose(run, first_last, args.interesting)
            if chosen.clipped:
                sys.stderr.write(f"{PROG}: {chosen.clipped}\n")
            if args.ladder:
                write_ladder_svg(run, chosen, args.ladder)
            if args.mermaid:
                write_ladder_mermaid(run, chosen, args.mermaid)
        checks = invariants(run)
        if args.csv:
            write_csv(run, sys.stdout)
            for holds, text in checks:
                if holds is False:
                    sys.stderr.write(f"{PROG}: invariant failed: {text.strip()}\n")
            if run.warning:
                sys.stderr.write(f"{PROG}: warning: {run.warning}\n")
            if run.client.stopped:
                sys.stderr.write(f"{PROG}: the client's trace stops {run.client.stopped}\n")
            if run.server is not None and run.server.stopped:
                sys.stderr.write(f"{PROG}: the server's trace stops {run.server.stopped}\n")
        else:
            report(run, sys.stdout, checks)
        sys.stdout.flush()
    except TraceError as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 2
    except BrokenPipeError:
        return 0
    except OSError as e:
        return output_failed(e)
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # never a traceback: a fault of the tool, told in one line
        sys.stderr.write(f"{PROG}: internal error ({type(e).__name__}: {e}); please report it with the traces\n")
        return 2
    return 1 if any(holds is False for holds, _ in checks) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
