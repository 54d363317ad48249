#!/usr/bin/env python3
"""A static update server for the end-to-end tests, with scripted faults.

    e2e_server.py --port N --root DOCROOT --log FILE [--rules FILE]

Listens on 127.0.0.1:N (the port the test launcher was built for), prints
"READY" once it listens, and serves DOCROOT like a plain static server: the
request target is percent-decoded and looked up below DOCROOT; a target with
a ".." segment or naming no regular file gets 404. Every request line is
appended to the log as received, one per line, so a test can count requests
and see how names were encoded.

The rules file is read on every request, so a test changes behaviour between
two launcher runs without restarting the server. Each line is "TARGET ACTION"
(TARGET as it appears in the request line, or "*" for every target):

    404        answer 404 Not Found
    no-length  HTTP/1.0 200 without Content-Length; the body ends at close
    stall      200 with the full Content-Length, half the body, then silence
               until the client goes away (or 120 s pass)
    stall-late like stall, but after the first half it waits 11 s and sends
               another quarter before falling silent, so a client saving
               state on a 10-second cadence has saved by then
    slow       the answer in 64 KiB pieces 10 ms apart (about 6 MB/s), so a
               test can stop the client in the middle of a large file
    cut-at-N   the answer's head and its first N body bytes, then a clean close

A request with "Range: bytes=FIRST-LAST" gets a 206 with that part and its
Content-Range, as from a static server (416 past the end); the actions slow
and cut-at-N apply to it too.

Hostile actions (each stops once the client goes away):

    endless-list  an endless gzip stream of comment lines in stored blocks,
                  without length (compressed bytes without end)
    gzip-bomb     a small gzip body that inflates to 300 MiB of line feeds
    many-records  an endless gzip stream of distinct records, without length
    trickle       the file's response one byte every 5 s
    endless-head  a header line without end
    endless-chunk a chunk-size line without end
    early-hints   a 103 Early Hints response before the file's 200
    te-gzip       the file with Transfer-Encoding: gzip, no length
    cut           the first three quarters of the file, with a Content-Length
                  that matches them
    connection-6k the file with a 6 KB Connection line of odd tokens
    long-body     the file and 1 MiB more, without length
"""

import argparse
import itertools
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
import zlib

ENDLESS = ("endless-list", "many-records", "endless-head", "endless-chunk")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                more = sock.recv(4096)
                if not more:
                    return
                data += more
        except OSError:
            return
        request_line = data.split(b"\r\n", 1)[0].decode("latin-1")
        self.asked = self.asked_range(data.split(b"\r\n\r\n", 1)[0])
        self.server.record(request_line)
        words = request_line.split(" ")
        target = words[1] if len(words) >= 3 else ""
        action = self.server.rule_for(target)
        try:
            self.answer(sock, target, action)
        except OSError:
            pass

    def answer(self, sock, target, action):
        if action in ENDLESS:
            self.send_endless(sock, action)
            return
        body = None if action == "404" else self.server.body_of(target)
        if body is None:
            page = b"<html><body>404 Not Found</body></html>\n"
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(page) + page)
            return
        if action == "no-length":
            sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Connection: close\r\n\r\n" + body)
            return
        if self.answer_hostile(sock, body, action):
            return
        if self.asked is not None or action == "slow" or action.startswith("cut-at-"):
            self.answer_range(sock, body, action)
            return
        head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        if action in ("stall", "stall-late"):
            sock.sendall(head + body[:len(body) // 2])
            if action == "stall-late":
                time.sleep(11)
                sock.sendall(body[len(body) // 2:len(body) * 3 // 4])
            sock.settimeout(120)
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
            return
        sock.sendall(head + body)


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

    def answer_range(self, sock, body, action):
        """A plain or range answer, sent slowly or cut as the action says."""
        if self.asked is None:
            part = body
            head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)
        else:
            first, last = self.asked
            if first >= len(body) or last < first:
                sock.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                return
            last = min(last, len(body) - 1)
            part = body[first:last + 1]
            head = (b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                    b"Content-Length: %d\r\n" % (first, last, len(body), len(part)))
        sock.sendall(head + b"Connection: close\r\n\r\n")
        if action.startswith("cut-at-"):
            part = part[:int(action[len("cut-at-"):])]
        step = 65536
        for at in range(0, len(part), step):
            sock.sendall(part[at:at + step])
            if action == "slow":
                time.sleep(0.01)

    def answer_hostile(self, sock, body, action):
        """The hostile actions that send a known body; False for the others."""
        plain = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)
        if action == "gzip-bomb":
            bomb = self.server.bomb()
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(bomb) + bomb)
        elif action == "trickle":
            whole = plain + b"\r\n" + body
            for i in range(len(whole)):
                sock.sendall(whole[i:i + 1])
                time.sleep(5)
        elif action == "early-hints":
            sock.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                         + plain + b"\r\n" + body)
        elif action == "te-gzip":
            sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n"
                         b"Connection: close\r\n\r\n" + body)
        elif action == "cut":
            part = body[:len(body) * 3 // 4]
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(part) + part)
        elif action == "connection-6k":
            sock.sendall(plain + b"Connection: " + b"x," * 3000 + b"\r\n\r\n" + body)
        elif action == "long-body":
            sock.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + body + b"\0" * (1 << 20))
        else:
            return False
        return True

    def send_endless(self, sock, action):
        if action == "endless-head":
            sock.sendall(b"HTTP/1.1 200 OK\r\nX-Filler: ")
            blocks = itertools.repeat(b"a" * 65536)
        elif action == "endless-chunk":
            sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=")
            blocks = itertools.repeat(b"b" * 65536)
        else:
            sock.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
            blocks = self.endless_gzip(action == "many-records")
        for block in blocks:
            sock.sendall(block)

    @staticmethod
    def endless_gzip(records):
        # Stored blocks (level 0) for the endless list: as many bytes on the
        # wire as after inflating. Records compress well, so they come fast.
        z = zlib.compressobj(1 if records else 0, zlib.DEFLATED, 31)
        comment = b"# filler line of an endless list\n" * 2000
        for n in itertools.count():
            if records:
                text = b"".join(b"0123456789abcdef0123 1 f/%d\n" % (n * 2000 + i)
                                for i in range(2000))
            else:
                text = comment
            out = z.compress(text)
            if out:
                yield out


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, root, log_path, rules_path):
        super().__init__(("127.0.0.1", port), Handler)
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.rules_path = rules_path
        self.lock = threading.Lock()
        self.bomb_bytes = None

    def bomb(self):
        with self.lock:
            if self.bomb_bytes is None:
                z = zlib.compressobj(9, zlib.DEFLATED, 31)
                parts = [z.compress(b"\n" * (1 << 20)) for _ in range(300)]
                self.bomb_bytes = b"".join(parts) + z.flush()
            return self.bomb_bytes

    def record(self, line):
        with self.lock, open(self.log_path, "a", encoding="latin-1") as f:
            f.write(line + "\n")

    def rule_for(self, target):
        if not self.rules_path or not os.path.exists(self.rules_path):
            return ""
        with open(self.rules_path, encoding="latin-1") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[0] in (target, "*"):
                    return parts[1]
        return ""

    def body_of(self, target):
        path = urllib.parse.unquote(target.split("?", 1)[0], encoding="latin-1")
        segments = path.split("/")
        if not path.startswith("/") or ".." in segments:
            return None
        full = os.path.join(self.root, *[s for s in segments if s])
        if not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--rules", default="")
    args = parser.parse_args()
    server = Server(args.port, args.root, args.log, args.rules)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
