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
"""

import argparse
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse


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
        self.server.record(request_line)
        words = request_line.split(" ")
        target = words[1] if len(words) >= 3 else ""
        action = self.server.rule_for(target)
        try:
            self.answer(sock, target, action)
        except OSError:
            pass

    def answer(self, sock, target, action):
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


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, root, log_path, rules_path):
        super().__init__(("127.0.0.1", port), Handler)
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.rules_path = rules_path
        self.lock = threading.Lock()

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
