"""A file system with one regular file that takes what is written to it
slowly, a few bytes at a time: a stand-in for a slow disk or a network file
system, which a program writes into as into any regular file (S_ISREG, no
reader needed), through the kernel's own write path.

It is a FUSE file system served by a thread of this process over
/dev/fuse, with the kernel's protocol spoken directly (standard library
only). Mounting it needs root, in a mount namespace of the caller's own.
"""

import ctypes
import ctypes.util
import errno
import os
import struct
import threading
import time

# Operations of the kernel's FUSE protocol (include/uapi/linux/fuse.h).
LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
OPEN, WRITE, RELEASE, FLUSH, INIT, INTERRUPT, CREATE, BATCH_FORGET = 14, 16, 18, 25, 26, 36, 35, 42
NO_REPLY = (FORGET, BATCH_FORGET, INTERRUPT)

IN_HEADER = struct.Struct("<IIQQIIII")   # len, opcode, unique, nodeid, uid, gid, pid, padding
OUT_HEADER = struct.Struct("<IiQ")       # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # ino size blocks a/m/ctime a/m/ctimensec mode nlink uid gid rdev blksize flags
WRITE_IN = struct.Struct("<QQIIQII")     # fh offset size write_flags lock_owner flags padding
SETATTR_IN = struct.Struct("<IIQQ")      # valid padding fh size (the rest unused here)
FATTR_SIZE = 1 << 3

ROOT, FILE = 1, 2
NAME = "trace"


class SlowFile:
    """Mounts the file system on `directory`; the file is `self.path`. Once
    `slow` is set, each write takes `chunk` bytes at most, after `delay`
    seconds; the writer's C library writes the rest in further calls.
    `slow_from`, when set, sets `slow` at the first write of at least that
    many bytes, which is then the first slow one; `slow_for`, when set,
    ends the slow spell once that many bytes have been taken slowly, as a
    disk that catches up."""

    def __init__(self, directory, chunk=128, delay=0.2):
        self.path = os.path.join(directory, NAME)
        self.directory = directory
        self.chunk, self.delay = chunk, delay
        self.slow = False
        self.slow_from = None
        self.slow_for = None
        self.taken_slowly = 0
        self.asked = []  # the size of each write asked for while slow
        self.data = bytearray()
        self.exists = False
        self.lock = threading.Lock()
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        options = f"fd={self.fd},rootmode=40000,user_id=0,group_id=0".encode()
        if libc.mount(b"slowfile", directory.encode(), b"fuse", 0, options) != 0:
            e = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(e, f"mount fuse on {directory}: {os.strerror(e)}")
        self.libc = libc
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def content(self):
        with self.lock:
            return bytes(self.data)

    def close(self):
        self.libc.umount2(self.directory.encode(), 2)  # MNT_DETACH
        os.close(self.fd)
        self.thread.join(5)

    # The kernel's requests, one at a time.
    def _serve(self):
        while True:
            try:
                request = os.read(self.fd, (1 << 20) + 4096)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.ENOENT):  # ENOENT: an interrupted request
                    continue
                return  # unmounted (ENODEV) or closed
            length, opcode, unique, node, _, _, _, _ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:length]
            if opcode in NO_REPLY:
                continue
            try:
                error, reply = self._handle(opcode, node, body)
            except Exception:  # a request this file system does not know how to answer
                error, reply = -errno.EIO, b""
            try:
                os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(reply), error, unique) + reply)
            except OSError:
                pass  # the request was interrupted: its process is gone

    def _attr(self, node):
        now = int(time.time())
        if node == ROOT:
            mode, size, nlink = 0o40755, 0, 2
        else:
            mode, size, nlink = 0o100644, len(self.data), 1
        return ATTR.pack(node, size, (size + 511) // 512, now, now, now, 0, 0, 0, mode, nlink, 0, 0, 0, 4096, 0)

    def _entry(self, node):
        # Nothing cached: every stat of the file asks for its size.
        return struct.pack("<QQQQII", node, 0, 0, 0, 0, 0) + self._attr(node)

    def _handle(self, opcode, node, body):
        if opcode == INIT:
            major, minor = struct.unpack_from("<II", body)
            # major, minor, max_readahead, flags, max_background, congestion_threshold, max_write,
            # time_gran, max_pages, map_alignment, flags2, 7 unused
            # Writes of more than a page in one request (FUSE_BIG_WRITES),
            # as a disk's file system takes them.
            return 0, struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), 0, 1 << 5, 16, 12, 1 << 16, 1, 0, 0, 0,
                                  *([0] * 7))
        if opcode == LOOKUP:
            name = body.split(b"\0", 1)[0].decode()
            if node == ROOT and name == NAME and self.exists:
                return 0, self._entry(FILE)
            return -errno.ENOENT, b""
        if opcode == GETATTR:
            return 0, struct.pack("<QII", 0, 0, 0) + self._attr(node)
        if opcode == SETATTR:
            valid, _, _, size = SETATTR_IN.unpack_from(body)
            if valid & FATTR_SIZE:
                with self.lock:
                    del self.data[size:]
            return 0, struct.pack("<QII", 0, 0, 0) + self._attr(node)
        if opcode == CREATE:
            name = body[16:].split(b"\0", 1)[0].decode()
            if node != ROOT or name != NAME:
                return -errno.EACCES, b""
            with self.lock:
                self.exists = True
                self.data.clear()
            return 0, self._entry(FILE) + struct.pack("<QII", 1, 0, 0)
        if opcode == OPEN:
            return 0, struct.pack("<QII", 1, 0, 0)
        if opcode == WRITE:
            _, offset, size, _, _, _, _ = WRITE_IN.unpack_from(body)
            data = body[WRITE_IN.size:WRITE_IN.size + size]
            if self.slow_from is not None and size >= self.slow_from:
                self.slow = True
            if self.slow:
                self.asked.append(size)
                time.sleep(self.delay)
                data = data[:self.chunk]
                self.taken_slowly += len(data)
                if self.slow_for is not None and self.taken_slowly >= self.slow_for:
                    self.slow = False
                    self.slow_from = None
            with self.lock:
                if len(self.data) < offset:
                    self.data.extend(bytes(offset - len(self.data)))
                self.data[offset:offset + len(data)] = data
            return 0, struct.pack("<II", len(data), 0)
        if opcode in (FLUSH, RELEASE):
            return 0, b""
        return -errno.ENOSYS, b""
