"""The programs' trace output, on the real client and server: written in
blocks off a terminal with nothing lost to SIGINT or SIGTERM, the same lines
as on a terminal, the kernel's drops counted, and a trace that cannot be
written told on standard error with status 1.

The programs' paths come from KELTCP_CLIENT and KELTCP_SERVER. The tests
start the programs on the protocol's fixed UDP ports; the drop count, the
full file system and the slow file (slow_file.py) need root (a network
namespace, a mount namespace of their own) and are skipped without it.
"""

import os
import pty
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

CLIENT = os.environ.get("KELTCP_CLIENT", "")
SERVER = os.environ.get("KELTCP_SERVER", "")
READY = b"[VARLO] Appuyez sur CTRL+C pour quitter ...\n"
PRINTED = re.compile(rb"^\[VARLO\] Message Recu : (.*)$", re.M)
DROPS_LINE = re.compile(rb"^server: kernel dropped (\d+) datagrams \(receive queue full\)$", re.M)


def wait_for(predicate, seconds, step=0.02):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def lines_text(n, start=1):
    return "".join(f"message {i}\n" for i in range(start, start + n)).encode()


class Program:
    """A program started with its standard output on `out` (a path, "pipe"
    or "pty"), its standard error in a file, standard input from a pipe.
    Ended by its pid."""

    def __init__(self, path, args, out, workdir, name, stdin_data=None, ignore=None):
        self.err_path = os.path.join(workdir, name + ".err")
        self.out_path = None
        self.chunks = []
        self.reader = None
        self.master = None
        err = open(self.err_path, "wb")
        stdout = None
        if out == "pipe":
            stdout = subprocess.PIPE
        elif out == "pty":
            self.master, slave = pty.openpty()
            tty.setraw(slave)  # no newline translation: the bytes as written
            stdout = slave
        else:
            self.out_path = out
            stdout = open(out, "wb")
        started_ignoring = (lambda: signal.signal(ignore, signal.SIG_IGN)) if ignore is not None else None
        self.proc = subprocess.Popen([path] + args, stdin=subprocess.PIPE, stdout=stdout, stderr=err,
                                     preexec_fn=started_ignoring)
        err.close()
        if out == "pty":
            os.close(slave)
            self.reader = threading.Thread(target=self._drain_fd, args=(self.master,), daemon=True)
            self.reader.start()
        elif out == "pipe":
            self.reader = threading.Thread(target=self._drain_fd, args=(self.proc.stdout.fileno(),), daemon=True)
            self.reader.start()
        else:
            stdout.close()
        if stdin_data is not None:
            self.feeder = threading.Thread(target=self._feed, args=(stdin_data,), daemon=True)
            self.feeder.start()

    def _feed(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    def _drain_fd(self, fd):
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.chunks.append(chunk)

    def output(self):
        if self.out_path is not None:
            return read_file(self.out_path)
        return b"".join(self.chunks)

    def stderr(self):
        return read_file(self.err_path)

    def stop(self, sig=signal.SIGTERM, wait=10):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            status = self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            status = self.proc.wait(5)
        if self.reader is not None:
            self.reader.join(5)
        if self.master is not None:
            os.close(self.master)
            self.master = None
        return status

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)
        if self.reader is not None:
            self.reader.join(5)
        if self.master is not None:
            os.close(self.master)
            self.master = None


def settings(level, loss, debug, timeout_us=None, seed=None):
    args = ["--level", str(level), "--loss", str(loss), "--debug", str(debug)]
    if timeout_us is not None:
        args += ["--timeout", str(timeout_us)]
    if seed is not None:
        args += ["--seed", str(seed)]
    return args


class ProgramTest(unittest.TestCase):
    def setUp(self):
        if not (CLIENT and SERVER):
            self.skipTest("KELTCP_CLIENT and KELTCP_SERVER name the programs")
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()

    def start(self, path, args, out, name, stdin_data=None):
        p = Program(path, args, out, self.dir.name, name, stdin_data)
        self.programs.append(p)
        return p

    def path(self, name):
        return os.path.join(self.dir.name, name)


class SignalsDuringAFlood(ProgramTest):
    """SIGINT or SIGTERM ends the server while a level-2 client floods it:
    every message the client saw acknowledged is in the server's trace, in
    order, and the server ends by that signal, its kernel-drops line
    written. The client, ended by SIGTERM, keeps its own trace too."""

    def test_every_acknowledged_message_is_in_the_trace(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for out in ("file", "pipe"):
                with self.subTest(signal=sig.name, output=out):
                    self.flood_and_stop(sig, out)

    def test_a_signal_ignored_at_start_stays_ignored(self):
        server = Program(SERVER, settings(2, 0, 0), self.path("ignoring.log"), self.dir.name, "ignoring",
                         ignore=signal.SIGINT)
        self.programs.append(server)
        self.assertTrue(wait_for(lambda: READY in server.output(), 10), server.stderr())
        os.kill(server.proc.pid, signal.SIGINT)
        time.sleep(0.3)
        self.assertIsNone(server.proc.poll(), "SIGINT ended a server started ignoring it")
        self.assertEqual(server.stop(signal.SIGTERM), -signal.SIGTERM)

    def flood_and_stop(self, sig, out):
        server_out = self.path(f"server-{sig}.log") if out == "file" else "pipe"
        server = self.start(SERVER, settings(2, 0, 0), server_out, f"server-{sig}-{out}")
        self.assertTrue(wait_for(lambda: READY in server.output(), 10), server.stderr())
        client = self.start(CLIENT, settings(2, 0, 0), self.path(f"client-{sig}-{out}.log"),
                            f"client-{sig}-{out}", stdin_data=lines_text(200000))
        # Well into the flood: some hundreds of messages through.
        self.assertTrue(wait_for(lambda: len(PRINTED.findall(server.output())) >= 300, 20))
        status = server.stop(sig)
        self.assertEqual(status, -sig, server.stderr())
        self.assertEqual(client.stop(signal.SIGTERM), -signal.SIGTERM, client.stderr())
        acknowledged = client.output().count(b"[VARLO] Appel de kel_send valeur de retour : ")
        printed = PRINTED.findall(server.output())
        self.assertGreaterEqual(acknowledged, 100)  # the flood was on
        self.assertGreaterEqual(len(printed), acknowledged)
        self.assertEqual(printed, [f"message {i}".encode() for i in range(1, len(printed) + 1)])
        self.assertTrue(server.output().endswith(b"\n"), "the trace ends inside a line")
        self.assertRegex(server.stderr().decode(), r"(?m)^server: kernel dropped \d+ datagrams \(receive queue full\)$")


# The lines each thread prints at debug 0, level 2, apart from the
# application's thread. Server: the reception thread. Client: the wait
# threads, one at a time.
SERVER_RECEPTION = (b"[KELTCP-CORE] Demarrage", b"je vais recv", b"debug : 169", b"j'ai recv", b"PDU data recu",
                    b"data in the buffer", b"[KELTCP-CORE] Perte du paquet", b"-----")
CLIENT_WAIT = (b"debug : 169", b"TAA: reception effectuee")


def split_threads(output, other_thread_starts):
    mine, other = [], []
    for line in output.split(b"\n"):
        (other if line.startswith(other_thread_starts) else mine).append(line)
    return mine, other


class SameLinesAsOnATerminal(ProgramTest):
    """A seeded run writes the same lines in blocks (to files) as
    line-buffered (on terminals), each thread's in the same order."""

    MESSAGES = 20

    def run_pair(self, out, tag):
        server_out = self.path(f"server-{tag}.log") if out == "file" else "pty"
        client_out = self.path(f"client-{tag}.log") if out == "file" else "pty"
        common = dict(level=2, loss=30, debug=0, timeout_us=50000)
        server = self.start(SERVER, settings(**common, seed=1001), server_out, f"server-{tag}")
        self.assertTrue(wait_for(lambda: READY in server.output(), 10), server.stderr())
        client = self.start(CLIENT, settings(**common, seed=1), client_out, f"client-{tag}",
                            stdin_data=lines_text(self.MESSAGES))
        self.assertEqual(client.proc.wait(60), 0, client.stderr())
        client.stop()
        self.assertTrue(wait_for(lambda: len(PRINTED.findall(server.output())) == self.MESSAGES, 10))
        time.sleep(0.3)  # the last duplicates, if any, have been answered
        self.assertEqual(server.stop(signal.SIGTERM), -signal.SIGTERM)
        self.assertEqual(len(DROPS_LINE.findall(server.stderr())), 1, server.stderr())
        return server.output(), client.output()

    def test_blocks_and_lines_give_the_same_trace(self):
        server_blocks, client_blocks = self.run_pair("file", "blocks")
        server_lines, client_lines = self.run_pair("pty", "lines")
        for name, blocks, lines, others in (("server", server_blocks, server_lines, SERVER_RECEPTION),
                                            ("client", client_blocks, client_lines, CLIENT_WAIT)):
            with self.subTest(program=name):
                self.assertEqual(sorted(blocks.split(b"\n")), sorted(lines.split(b"\n")))
                self.assertEqual(split_threads(blocks, others), split_threads(lines, others))
        self.assertEqual(len(PRINTED.findall(server_blocks)), self.MESSAGES)


def rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def level1_data(seq, payload):
    # The 15 header bytes in host byte order: ports, seq_num, ack_num, syn,
    # ack, fin; then the payload.
    return struct.pack("=HHIIBBB", 4321, 1234, seq, 0xFFFFFFFF, 0, 0, 0) + payload


class KernelDrops(ProgramTest):
    """The server's count of kernel drops, on standard error at its end,
    equals the RcvbufErrors increase of a network namespace of its own when
    the server is paused during a flood; every other datagram is printed."""

    def test_count_equals_the_kernels(self):
        if os.environ.get("KELTCP_OWN_NAMESPACE") != "1":
            if os.geteuid() != 0:
                self.skipTest("needs root for a network namespace of its own")
            env = dict(os.environ, KELTCP_OWN_NAMESPACE="1")
            run = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$1" -v "$2"',
                                  sys.executable, os.path.abspath(__file__), "KernelDrops"],
                                 env=env, capture_output=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-4000:])
            self.assertNotIn(b"skipped", run.stderr)
            return
        server = self.start(SERVER, settings(1, 0, 0), self.path("server.log"), "server")
        self.assertTrue(wait_for(lambda: READY in server.output(), 10), server.stderr())
        before = rcvbuf_errors()
        os.kill(server.proc.pid, signal.SIGSTOP)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind(("127.0.0.1", 13488))
        sent = 20000
        for i in range(sent):
            sender.sendto(level1_data(i, b"m%d\n\0" % i), ("127.0.0.1", 13487))
        during = rcvbuf_errors() - before
        os.kill(server.proc.pid, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: len(PRINTED.findall(server.output())) >= sent - during, 30))
        time.sleep(0.3)
        self.assertEqual(server.stop(signal.SIGTERM), -signal.SIGTERM)
        sender.close()
        dropped = rcvbuf_errors() - before
        found = DROPS_LINE.findall(server.stderr())
        self.assertEqual(len(found), 1, server.stderr())
        self.assertGreater(dropped, 0)
        self.assertEqual(int(found[0]), dropped)
        self.assertEqual(len(PRINTED.findall(server.output())), sent - dropped)


def in_own_mount_namespace(test, name):
    """Runs test method `name` of `test`'s class again in a mount
    namespace of its own, as root; returns True when the caller is already
    there and must go on."""
    if os.environ.get("KELTCP_OWN_MOUNTS") == "1":
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        return True
    if os.geteuid() != 0:
        test.skipTest("needs root for a mount namespace of its own")
    run = subprocess.run(["unshare", "-m", sys.executable, os.path.abspath(__file__), "-v",
                          f"{type(test).__name__}.{name}"],
                         env=dict(os.environ, KELTCP_OWN_MOUNTS="1"), capture_output=True, timeout=120)
    test.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-4000:])
    test.assertNotIn(b"skipped", run.stderr)
    return False


class EndOfASignalAndItsOutput(ProgramTest):
    """How long a signal's end waits for the trace to be written out: a
    pipe that nobody reads holds the server no longer than its bound, and a
    slow regular file that takes what it is given is written out whole, as
    long as it takes."""

    def test_a_pipe_never_read_holds_the_server_5_s_at_most(self):
        fifo = self.path("never-read")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # open, and never read
        self.addCleanup(os.close, reader)
        server = self.start(SERVER, settings(2, 0, 0), fifo, "server")
        client = self.start(CLIENT, settings(2, 0, 0), self.path("client.log"), "client",
                            stdin_data=lines_text(100000))
        # The pipe is full once the client's acknowledgements stop coming.
        progress = lambda: client.output().count(b"le bon Ack")
        self.assertTrue(wait_for(lambda: progress() > 100, 20), client.stderr())
        before, end = -1, time.monotonic() + 20
        while progress() != before and time.monotonic() < end:
            before = progress()
            time.sleep(0.5)
        self.assertEqual(progress(), before, "the server never stopped: its pipe did not fill")
        start = time.monotonic()
        self.assertEqual(server.stop(signal.SIGTERM, wait=20), -signal.SIGTERM, server.stderr())
        took = time.monotonic() - start
        self.assertGreater(took, 4.5)  # the bound, not sooner: the trace could not go out
        self.assertLess(took, 15)

    def test_a_slow_file_is_written_out_whole(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("needs /dev/fuse for a slow file system")
        if not in_own_mount_namespace(self, "test_a_slow_file_is_written_out_whole"):
            return
        import slow_file
        mount = self.path("slow")
        os.mkdir(mount)
        # 640 bytes a second for 7 s, the time a block of 4 KiB and a bit
        # more takes to go out: more than the 5 s a signal's end is given
        # for a trace that does not move, and the file grows all along.
        fs = slow_file.SlowFile(mount, chunk=64, delay=0.1)
        fs.slow_for = 70 * 64
        self.addCleanup(fs.close)
        server = self.start(SERVER, settings(1, 0, 0), fs.path, "server")
        self.assertTrue(wait_for(lambda: READY in fs.content(), 10), server.stderr())
        client = self.start(CLIENT, settings(1, 0, 0), self.path("client.log"), "client",
                            stdin_data=lines_text(200000))
        self.assertTrue(wait_for(lambda: len(PRINTED.findall(fs.content())) >= 100, 20), server.stderr())
        # Slow from the next write of a nearly whole block: the server is
        # held in that write when the signal comes.
        fs.slow_from = 4000
        self.assertTrue(wait_for(lambda: fs.slow, 20))
        start = time.monotonic()
        os.kill(server.proc.pid, signal.SIGTERM)
        self.assertEqual(server.proc.wait(40), -signal.SIGTERM, server.stderr())
        took = time.monotonic() - start
        client.kill()
        trace = fs.content()
        self.assertTrue(trace.endswith(b"\n"), trace[-300:])
        self.assertGreater(took, 5.5)  # past the bound for a trace that does not move
        printed = [int(m[len(b"message "):]) for m in PRINTED.findall(trace)]
        self.assertEqual(printed, sorted(printed))
        self.assertTrue(all(re.fullmatch(rb"message \d+", m) for m in PRINTED.findall(trace)))


class TraceThatCannotBeWritten(ProgramTest):
    """A trace that cannot be written is told on standard error with the
    system's reason, and the program ends with status 1: the server at once,
    having printed no message it could not write; the client at its end at
    the latest."""

    ENOSPC = "cannot write the trace on standard output: No space left on device"

    def assert_failed_write(self, program, name):
        self.assertEqual(program.proc.wait(20), 1, program.stderr())
        self.assertIn(f"{name}: {self.ENOSPC}\n", program.stderr().decode())

    def test_server_on_dev_full(self):
        server = self.start(SERVER, settings(2, 0, 0), "/dev/full", "server")
        client = self.start(CLIENT, settings(2, 0, 0), self.path("client.log"), "client",
                            stdin_data=lines_text(100))
        self.assert_failed_write(server, "server")
        self.assertEqual(len(DROPS_LINE.findall(server.stderr())), 1, server.stderr())
        client.kill()

    def test_client_on_dev_full(self):
        server = self.start(SERVER, settings(2, 0, 0), self.path("server.log"), "server")
        self.assertTrue(wait_for(lambda: READY in server.output(), 10), server.stderr())
        client = self.start(CLIENT, settings(2, 0, 0), "/dev/full", "client", stdin_data=lines_text(100))
        self.assert_failed_write(client, "client")

    def test_server_on_a_full_file_system(self):
        """On a 64 KiB file system the server ends when it fills: the
        messages in its trace are whole and in order, and the client saw
        few more acknowledged than that (those of the block that failed)."""
        if os.environ.get("KELTCP_OWN_MOUNTS") != "1":
            if os.geteuid() != 0:
                self.skipTest("needs root for a mount namespace of its own")
            env = dict(os.environ, KELTCP_OWN_MOUNTS="1")
            run = subprocess.run(["unshare", "-m", sys.executable, os.path.abspath(__file__), "-v",
                                  "TraceThatCannotBeWritten.test_server_on_a_full_file_system"],
                                 env=env, capture_output=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-4000:])
            self.assertNotIn(b"skipped", run.stderr)
            return
        small = self.path("small")
        os.mkdir(small)
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small], check=True)
        self.addCleanup(subprocess.run, ["umount", small])
        log = os.path.join(small, "server.log")
        server = self.start(SERVER, settings(2, 0, 0), log, "server")
        self.assertTrue(wait_for(lambda: READY in read_file(log), 10), server.stderr())
        client = self.start(CLIENT, settings(2, 0, 0), self.path("client.log"), "client",
                            stdin_data=lines_text(5000))
        self.assert_failed_write(server, "server")
        self.assertEqual(client.stop(signal.SIGTERM), -signal.SIGTERM)
        printed = PRINTED.findall(read_file(log))
        acknowledged = client.output().count(b"[VARLO] Appel de kel_send valeur de retour : ")
        self.assertGreater(len(printed), 0)
        self.assertEqual(printed, [f"message {i}".encode() for i in range(1, len(printed) + 1)])
        self.assertLess(acknowledged, 5000)
        self.assertLessEqual(acknowledged - len(printed), 40)


if __name__ == "__main__":
    unittest.main()
