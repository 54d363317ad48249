#!/usr/bin/env python3
"""A small HTTP/1.x server whose behaviour is chosen by the request path.

Tests start it on 127.0.0.1 with a free port (bind port 0); it prints
"PORT <n>" on its standard output once it listens, and runs until killed.

    scripted_http_server.py --root DIR [--log FILE]

Every request head is appended to the log file as received, followed by a
line "----". NAME below is a file in --root (percent-decoded, no directories).
Bodies are served as stored, so a test compares what it downloaded with the
fixture it wrote.

    /files/NAME          200 with Content-Length
    /by-hash/NAME        as /files, NAME from the directory by-hash in --root
                         (a server's by-hash objects); when by-hash/NAME.hold
                         exists too: the head and half the body, then the rest
                         once another request has arrived (at most 5 s later),
                         and "HELD NAME released" (or "HELD NAME timed out")
                         appended to LOG.conn
    /chunked/NAME        200, chunked, every chunk-size line with an extension,
                         chunk sizes varying from 1 byte to more than 8192
    /http10/NAME         HTTP/1.0 200 without Content-Length, body ends at close
    /status/CODE         a CODE response with a small HTML body and Content-Length
    /pause/SECONDS/NAME  200 with Content-Length; half the body, a pause of
                         SECONDS, then the rest
    /short/NAME          200 announcing the full length; half the body, then a
                         clean close
    /reset/NAME          200 announcing the full length; half the body, then a
                         reset (SO_LINGER 0)
    /extra/NAME          200 with Content-Length, and in the same write a second,
                         different 200 response (a peer that ignores the close)
    /raw/NAME            NAME holds a whole response (head and body) sent as it
                         is, then a clean close
    /trickle/MS/NAME     like /raw, one byte every MS milliseconds
    /endless/KIND        never ends: KIND head (one endless header line),
                         lines (endless short header lines), chunkline (an
                         endless chunk extension), body (an endless body
                         without length); stops when the client goes
    /range/NAME          honours "Range: bytes=FIRST-LAST" with a 206 and its
                         Content-Range (a 200 without Range, 416 past the end)
    /rangecut/N/NAME     like /range, then a clean close after N body bytes
    /rangehead/NAME      the first 20 bytes of the 206 (or 200) head, then a
                         clean close
    /rangewrong/KIND/NAME a 206 that does not fit the request: KIND first (the
                         range one byte later), total (another total), length
                         (a Content-Length one short), twice (two Content-Range
                         lines), unit (another unit), unframed (no length, half
                         the range, then a clean close)
    /silent              reads the request and never answers
    /close               reads the request and closes without answering

Kept-alive connections: the paths below answer without "Connection: close"
and then read the next request on the same connection (any path may follow).
With --log, every request also appends "CONN <n> <target>" to LOG.conn, n
counting the server's connections from 1.

    /keep/NAME           HTTP/1.1 200 with Content-Length (404 when missing)
    /keep10/NAME         HTTP/1.0 200 with Content-Length and no Connection
                         line (a 1.0 server: the client must not reuse it)
    /keepdrop/NAME       as /keep, then the server closes the connection
                         (as a server does with an idle one)
    /keepstale/NAME      as /keep; the next request on the connection is read
                         and the connection closed without an answer (a
                         server that dropped it while idle, seen too late)
    /keepmax/N/NAME      as /keep, but the connection closes after its Nth
                         request (a server's request limit per connection)
    /redirect/CODE/LOC   a CODE response with "Location: " + LOC
                         percent-decoded, and a short body
    /stallonce/NAME      the first request for NAME on this server gets no
                         answer ever; later ones are answered as /keep
    anything else        404
"""

import argparse
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse

REASONS = {200: "OK", 404: "Not Found", 500: "Internal Server Error"}
CHUNK_SIZES = [1, 7, 300, 4096, 9000, 17, 8192, 2]
KEEP_KINDS = ("keep", "keepstale", "keep10", "keepdrop", "keepmax", "redirect", "stallonce")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        conn = self.server.next_connection()
        served = 0
        while True:
            head = self.read_head(sock)
            if head is None:
                return
            self.server.record(head)
            self.head = head
            first = head.split(b"\r\n", 1)[0].decode("latin-1")
            words = first.split(" ")
            target = words[1] if len(words) >= 2 else "/"
            self.server.record_connection(conn, target)
            served += 1
            parts = [p for p in target.split("/") if p]
            kind = parts[0] if parts else ""
            try:
                if kind in KEEP_KINDS:
                    if not self.keep_alive(sock, kind, parts[1:], served):
                        return
                else:
                    self.dispatch(sock, kind, parts[1:])
                    return
            except (BrokenPipeError, ConnectionResetError):
                return

    def keep_alive(self, sock, kind, rest, served):
        """Answers a kept-alive request; False when the connection ends."""
        if kind == "redirect" and len(rest) >= 2:
            location = urllib.parse.unquote("/".join(rest[1:]))
            page = b"moved\n"
            sock.sendall(("HTTP/1.1 %s Moved\r\nLocation: %s\r\nContent-Length: %d\r\n\r\n"
                          % (rest[0], location, len(page))).encode("latin-1") + page)
            return True
        if kind == "keepmax" and rest:
            limit = int(rest[0])
            rest = rest[1:]
        body = self.body_of(rest[-1]) if rest else None
        if kind == "stallonce" and rest and self.server.first_time(rest[-1]):
            self.server.stopping.wait()
            return False
        version = "HTTP/1.0" if kind == "keep10" else "HTTP/1.1"
        if body is None:
            page = b"missing\n"
            sock.sendall(("HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n"
                          % len(page)).encode("latin-1") + page)
            return True
        sock.sendall(("%s 200 OK\r\nContent-Length: %d\r\n\r\n" % (version, len(body)))
                     .encode("latin-1") + body)
        if kind == "keepdrop":
            return False
        if kind == "keepstale":
            head = self.read_head(sock)
            if head is not None:
                self.server.record(head)
            return False
        if kind == "keepmax" and served >= limit:
            return False
        return True

    def read_head(self, sock):
        data = b""
        sock.settimeout(10)
        while b"\r\n\r\n" not in data:
            try:
                more = sock.recv(4096)
            except (socket.timeout, OSError):
                return None
            if not more:
                return None
            data += more
        sock.settimeout(None)
        return data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"

    def body_of(self, name, directory=""):
        name = urllib.parse.unquote(name)
        if "/" in name or name in ("", ".", ".."):
            return None
        try:
            with open(os.path.join(self.server.root, directory, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def dispatch(self, sock, kind, rest):
        if kind == "silent":
            self.server.stopping.wait()
            return
        if kind == "close":
            return
        if kind == "endless" and rest:
            self.send_endless(sock, rest[0])
            return
        if kind in ("raw", "trickle") and rest:
            body = self.body_of(rest[-1])
            if body is None:
                return
            if kind == "raw":
                sock.sendall(body)
                return
            delay = float(rest[0]) / 1000.0
            for i in range(len(body)):
                sock.sendall(body[i:i + 1])
                time.sleep(delay)
            return
        if kind == "status" and rest:
            code = int(rest[0])
            page = b"<html><body>status %d</body></html>\n" % code
            self.send_head(sock, "HTTP/1.1", code, [("Content-Length", str(len(page)))])
            sock.sendall(page)
            return
        if kind in ("range", "rangecut", "rangehead", "rangewrong") and rest:
            body = self.body_of(rest[-1])
            if body is None:
                page = b"not here\n"
                self.send_head(sock, "HTTP/1.1", 404, [("Content-Length", str(len(page)))])
                sock.sendall(page)
                return
            self.send_range(sock, kind, rest, body, self.asked_range(self.head))
            return
        body = None
        if kind in ("files", "chunked", "http10", "short", "reset", "extra") and len(rest) == 1:
            body = self.body_of(rest[0])
        elif kind == "by-hash" and len(rest) == 1:
            body = self.body_of(rest[0], "by-hash")
            hold = self.body_of(rest[0] + ".hold", "by-hash") is not None
            kind = "hold" if hold else "files"
        elif kind == "pause" and len(rest) == 2:
            body = self.body_of(rest[1])
        if body is None:
            page = b"not here\n"
            self.send_head(sock, "HTTP/1.1", 404, [("Content-Length", str(len(page)))])
            sock.sendall(page)
            return
        half = len(body) // 2
        length = [("Content-Length", str(len(body)))]
        if kind == "files":
            self.send_head(sock, "HTTP/1.1", 200, length)
            sock.sendall(body)
        elif kind == "extra":
            other = b"second response\n"
            second = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(other), other)
            sock.sendall(self.head_bytes("HTTP/1.1", 200, length) + body + second)
        elif kind == "chunked":
            self.send_head(sock, "HTTP/1.1", 200, [("Transfer-Encoding", "chunked")])
            self.send_chunked(sock, body)
        elif kind == "http10":
            self.send_head(sock, "HTTP/1.0", 200, [])
            sock.sendall(body)
        elif kind == "hold":
            # Counted before the head goes out: a client that answers the
            # head at once may send its next request before the count.
            seen = self.server.requests_seen()
            self.send_head(sock, "HTTP/1.1", 200, length)
            sock.sendall(body[:half])
            released = self.server.wait_for_request_after(seen, 5.0)
            self.server.note("HELD %s %s" % (rest[0], "released" if released else "timed out"))
            sock.sendall(body[half:])
        elif kind == "pause":
            self.send_head(sock, "HTTP/1.1", 200, length)
            sock.sendall(body[:half])
            time.sleep(float(rest[0]))
            sock.sendall(body[half:])
        elif kind == "short":
            self.send_head(sock, "HTTP/1.1", 200, length)
            sock.sendall(body[:half])
            sock.shutdown(socket.SHUT_WR)
        elif kind == "reset":
            self.send_head(sock, "HTTP/1.1", 200, length)
            sock.sendall(body[:half])
            # Let the client take the first half before the reset discards
            # whatever is still in flight.
            time.sleep(0.5)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Close here: the server's own close path would send a FIN first.
            sock.close()

    @staticmethod
    def asked_range(head):
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"range":
                unit, _, spec = value.strip().partition(b"=")
                first, _, last = spec.partition(b"-")
                if unit == b"bytes" and first.isdigit() and last.isdigit():
                    return int(first), int(last)
        return None

    def send_range(self, sock, kind, rest, body, asked):
        if asked is None:
            # A plain request: the whole body with a 200, cut the same way.
            head = self.head_bytes("HTTP/1.1", 200, [("Content-Length", str(len(body)))])
            if kind == "rangehead":
                head = head[:20]
            sock.sendall(head + (body[:int(rest[0])] if kind == "rangecut" else b""
                                 if kind == "rangehead" else body))
            return
        first, last = asked
        if first >= len(body) or last < first:
            self.send_head(sock, "HTTP/1.1", 416, [("Content-Length", "0")])
            return
        last = min(last, len(body) - 1)
        part = body[first:last + 1]
        shown = (first, last, len(body))
        length = len(part)
        extra = []
        unit = "bytes"
        if kind == "rangewrong":
            what = rest[0]
            if what == "first":
                shown = (first + 1, last, len(body))
                part = body[first + 1:last + 1] + b"x"
            elif what == "total":
                shown = (first, last, len(body) + 1)
            elif what == "length":
                length -= 1
                part = part[:-1]
            elif what == "twice":
                extra = [("Content-Range", "bytes 0-0/%d" % len(body))]
            elif what == "unit":
                unit = "items"
        headers = [("Content-Range", "%s %d-%d/%d" % ((unit,) + shown)),
                   ("Content-Length", str(length))] + extra
        if kind == "rangewrong" and rest[0] == "unframed":
            headers = headers[:1]
            part = part[:len(part) // 2]
        head = self.head_bytes("HTTP/1.1", 206, headers)
        if kind == "rangehead":
            sock.sendall(head[:20])
            return
        if kind == "rangecut":
            part = part[:int(rest[0])]
        sock.sendall(head + part)

    def head_bytes(self, version, code, headers):
        lines = ["%s %d %s" % (version, code, REASONS.get(code, "Status"))]
        lines += ["%s: %s" % h for h in headers]
        lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def send_head(self, sock, version, code, headers):
        sock.sendall(self.head_bytes(version, code, headers))

    def send_endless(self, sock, what):
        starts = {
            "head": b"HTTP/1.1 200 OK\r\nX-Filler: ",
            "lines": b"HTTP/1.1 200 OK\r\n",
            "chunkline": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;ext=",
            "body": b"HTTP/1.0 200 OK\r\n\r\n",
        }
        fillers = {"head": b"a" * 4096, "lines": b"X-Line: a\r\n" * 256,
                   "chunkline": b"b" * 4096, "body": b"\0" * 65536}
        if what not in starts:
            return
        sock.sendall(starts[what])
        while not self.server.stopping.is_set():
            sock.sendall(fillers[what])

    def send_chunked(self, sock, body):
        pos, i = 0, 0
        while pos < len(body):
            n = min(CHUNK_SIZES[i % len(CHUNK_SIZES)], len(body) - pos)
            # Upper-case hex on odd chunks: both cases are valid.
            size = ("%X" if i % 2 else "%x") % n
            sock.sendall(b"%s;ext%d=v\r\n" % (size.encode(), i) + body[pos:pos + n] + b"\r\n")
            pos += n
            i += 1
        sock.sendall(b"0;last=1\r\n\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root, log_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = root
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.stopping = threading.Event()
        self.connections = 0
        self.seen = set()
        self.requests = 0
        self.request_arrived = threading.Condition(self.log_lock)

    def next_connection(self):
        with self.log_lock:
            self.connections += 1
            return self.connections

    def first_time(self, name):
        with self.log_lock:
            if name in self.seen:
                return False
            self.seen.add(name)
            return True

    def record_connection(self, conn, target):
        self.note("CONN %d %s" % (conn, target))

    def note(self, line):
        if not self.log_path:
            return
        with self.log_lock, open(self.log_path + ".conn", "a") as f:
            f.write(line + "\n")

    def requests_seen(self):
        with self.log_lock:
            return self.requests

    def wait_for_request_after(self, seen, seconds):
        """True once a request beyond the first `seen` has arrived."""
        with self.log_lock:
            return self.request_arrived.wait_for(lambda: self.requests > seen, seconds)

    def record(self, head):
        with self.log_lock:
            self.requests += 1
            self.request_arrived.notify_all()
            if self.log_path:
                with open(self.log_path, "ab") as f:
                    f.write(head + b"----\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", default="")
    args = parser.parse_args()
    server = Server(args.root, args.log)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    finally:
        server.stopping.set()


if __name__ == "__main__":
    main()
