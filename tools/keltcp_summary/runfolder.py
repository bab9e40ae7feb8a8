"""A run folder: everything of one run of the pair in one place, as
scripts/run-pair.sh --out DIR, the demo with KEEP=1 and the sweep with
--keep write it:

  client.log, server.log            the traces
  client.settings, server.settings  each program's standard error (its settings line)
  client.ndjson, server.ndjson      the event logs, when the programs wrote them
  sent                              the lines the client read
  report.html                       the report of the run
"""

import os

from .reader import TraceError

TRACES = ("client.log", "server.log")


class RunFolder:
    def __init__(self, path):
        self.path = path
        if not os.path.isfile(self.file("client.log")):
            raise TraceError(f"{path} is not a run folder: it has no client.log (scripts/run-pair.sh --out DIR "
                             "writes one)")

    def file(self, name):
        return os.path.join(self.path, name)

    def has(self, name):
        return os.path.isfile(self.file(name))

    def traces(self):
        return [self.file(n) for n in TRACES if self.has(n)]

    def input(self):
        return self.file("sent") if self.has("sent") else None

    def events(self):
        """The event logs present: side -> path."""
        return {side: self.file(f"{side}.ndjson") for side in ("client", "server") if self.has(f"{side}.ndjson")}

    def load(self, load, steps, settings_paths=(), partial=False, input_path=None, events_paths=()):
        """The run, with the texts of `sent` when they are those of the
        trace; a client that stopped early read fewer lines than were
        given, and the run is then read with the trace's own texts."""
        try:
            return load(self.traces(), input_path, steps=steps, settings_paths=settings_paths, partial=partial,
                        events_paths=events_paths)
        except TraceError as e:
            if input_path is None or input_path != self.input() or "not the input of this run" not in str(e):
                raise
        run = load(self.traces(), None, steps=steps, settings_paths=settings_paths, partial=partial,
                   events_paths=events_paths)
        run.notes.append(f"{self.file('sent')} is not what the client sent in full: the texts are the trace's")
        return run
