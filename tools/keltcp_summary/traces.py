"""Reading the traces, as one name: the reader, both sides' records and
parsers. The code lives in texts (the lines the programs print), reader
(the line reader, TraceError, the input's messages), client_trace and
server_trace; this module gathers their names for callers that read a
run's traces without caring which side is which."""

from .client_trace import ClientTrace, Datagram, Message, Step, parse_client  # noqa: F401
from .reader import (HEAD_LINES, LONGEST_LINE, TraceError, TraceLines, first_lines, read_input,  # noqa: F401
                     split_input, strip_glue)
from .report import level_text  # noqa: F401
from .server_trace import ServerDatagram, ServerEvent, ServerTrace, parse_server, printed_text  # noqa: F401
from .texts import SERVER_BUFFER  # noqa: F401
