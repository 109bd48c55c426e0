#!/usr/bin/env python3
"""Event latency of a server-sent-events stream.

    events.py serve PORT COUNT INTERVAL_MS   application on 127.0.0.1:PORT
    events.py watch PORT COUNT TIMEOUT_S     client of http://127.0.0.1:PORT/events

The application answers GET /events with COUNT events, one every
INTERVAL_MS, each carrying its send time (wall clock, both ends run on
the same machine), then ends the stream; GET /healthz answers 200. An
HTTP/1.1 request gets a chunked answer, one chunk per event, as streaming
applications send it; an HTTP/1.0 request gets the events until close.

The client reads the stream raw, takes the answer apart by whichever
framing it came in (chunked, Content-Length or until close), notes when
each event arrived and prints one line:

    events=N median_ms=M max_ms=X first_ms=F

first_ms is the time from the request until the first event arrived.
"""
import http.server
import re
import socket
import statistics
import sys
import time

EVENT = re.compile(rb"data: ([0-9.]+)\n\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/healthz":
            body = b"ok\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path != "/events":
            self.send_error(404)
            return
        chunked = self.request_version == "HTTP/1.1"
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        for i in range(self.server.count):
            ev = b"id: %d\ndata: %.6f\n\n" % (i, time.time())
            self.wfile.write(b"%x\r\n%s\r\n" % (len(ev), ev) if chunked else ev)
            self.wfile.flush()
            time.sleep(self.server.interval_s)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def serve(port, count, interval_ms):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    srv.count = count
    srv.interval_s = interval_ms / 1000.0
    srv.serve_forever()


class Dechunk:
    """Incremental chunked decoder: feed raw bytes, get body bytes."""

    def __init__(self):
        self.raw = b""
        self.left = 0          # data bytes still due in the current chunk
        self.skip = 0          # CRLF after a chunk's data
        self.done = False

    def feed(self, data):
        self.raw += data
        out = b""
        while self.raw and not self.done:
            if self.left:
                take = self.raw[:self.left]
                out += take
                self.left -= len(take)
                self.raw = self.raw[len(take):]
                if not self.left:
                    self.skip = 2
            elif self.skip:
                n = min(self.skip, len(self.raw))
                self.skip -= n
                self.raw = self.raw[n:]
            else:
                eol = self.raw.find(b"\r\n")
                if eol < 0:
                    break
                size = int(self.raw[:eol].split(b";")[0], 16)
                self.raw = self.raw[eol + 2:]
                if size == 0:
                    self.done = True
                self.left = size
        return out


def watch(port, count, timeout_s):
    start = time.time()
    deadline = time.monotonic() + timeout_s
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout_s)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n")
    raw = b""
    head = None
    dechunk = None
    left = None              # Content-Length still due, or None
    body = b""
    lat = []
    first = None
    while len(lat) < count:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = s.recv(65536)
        except (socket.timeout, OSError):
            break
        now = time.time()
        if not data:
            break
        if head is None:
            raw += data
            end = raw.find(b"\r\n\r\n")
            if end < 0:
                continue
            head = raw[:end].decode("latin-1").lower()
            data = raw[end + 4:]
            if "transfer-encoding: chunked" in head:
                dechunk = Dechunk()
            m = re.search(r"content-length: *(\d+)", head)
            if m and not dechunk:
                left = int(m.group(1))
        if dechunk:
            data = dechunk.feed(data)
        elif left is not None:
            data = data[:left]
            left -= len(data)
        body += data
        while True:
            m = EVENT.search(body)
            if not m:
                break
            lat.append((now - float(m.group(1))) * 1000.0)
            if first is None:
                first = (now - start) * 1000.0
            body = body[m.end():]
        if (dechunk and dechunk.done) or left == 0:
            break
    s.close()
    if lat:
        print("events=%d median_ms=%.2f max_ms=%.2f first_ms=%.0f"
              % (len(lat), statistics.median(lat), max(lat), first))
    else:
        print("events=0 median_ms=- max_ms=- first_ms=-")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif len(sys.argv) == 5 and sys.argv[1] == "watch":
        watch(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
