#!/usr/bin/env python3
"""Applications behind the front door in the isolation test, on
127.0.0.1:8090, chosen by ISO_MODE:

  pages  Python's own ThreadingHTTPServer speaking HTTP/1.1, as many
         applications are written: GET /p/... answers "page <path>";
         HEAD is GET (do_HEAD = do_GET), so its body is sent after the
         head all the same; a GET's body is never read.
  store  the same server as a file store: PUT stores its body under the
         path (201), GET gives it back (404 when none), HEAD is GET.
  faulty one thread per connection on a raw socket; each request is
         answered with its X-Id, misbehaving as its X-Fault header says:
           late:MS   a second whole answer MS ms after the first
           body:MS   (for HEAD, or with status 204 or 304 in X-Status) the
                     head alone, then MS ms later a body nobody announced
           clte:MS   Content-Length and chunked together, then MS ms later
                     bytes a reader of the length would have taken
           twolen:MS Content-Length given twice, then MS ms later a second
                     whole answer
           early:MS  answers as soon as the head is in, never reads the
                     body: the body is read as the next request
           delay:MS  answers after MS ms
         and an X-Answer-Header line is added to the (first) answer's head.

Every request read leaves a line "<connection> <peer port> <X-Client>
<method> <path>" in FAKE_RECORD/seen; once listening it leaves
FAKE_RECORD/ready.
"""
import os
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD = os.environ.get("FAKE_RECORD", ".")
MODE = os.environ.get("ISO_MODE", "pages")

lock = threading.Lock()
conns = [0]
seen = open(os.path.join(RECORD, "seen"), "a", buffering=1)
store = {}


def next_conn():
    with lock:
        conns[0] += 1
        return conns[0]


def note(conn_id, port, client, method, path):
    with lock:
        seen.write("%d %d %s %s %s\n" % (conn_id, port, client or "-", method, path))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_id = next_conn()

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        note(self.conn_id, self.client_address[1], self.headers.get("X-Client"), self.command, self.path)
        if MODE == "store":
            body = store.get(self.path)
            if body is None:
                self.answer(404, b"none\n")
            else:
                self.answer(200, body)
        else:
            self.answer(200, ("page %s" % self.path).encode())

    do_HEAD = do_GET

    def do_PUT(self):
        note(self.conn_id, self.client_address[1], self.headers.get("X-Client"), self.command, self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            store[self.path] = body
        self.answer(201, b"stored\n")


class Server(ThreadingHTTPServer):
    request_queue_size = 128
    daemon_threads = True


def read_request(conn, data):
    """One head from data and then conn: (lines, rest), or None at the end."""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    end = data.index(b"\r\n\r\n")
    return data[:end].decode("latin-1").split("\r\n"), data[end + 4:]


def whole(status, body, extra=""):
    return ("HTTP/1.1 %s\r\nContent-Length: %d\r\n%s\r\n" % (status, len(body), extra)).encode() + body


def serve_faulty(conn):
    conn_id = next_conn()
    port = conn.getpeername()[1]
    rest = b""
    try:
        while True:
            got = read_request(conn, rest)
            if got is None:
                return
            lines, rest = got
            method, path = lines[0].split(" ")[:2]
            h = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                h[k.strip().lower()] = v.strip()
            note(conn_id, port, h.get("x-client"), method, path)
            rid = h.get("x-id", "-").encode()
            fault, _, ms = h.get("x-fault", "none:0").partition(":")
            pause = int(ms or "0") / 1000.0
            length = int(h.get("content-length", "0"))
            if fault != "early":
                while len(rest) < length:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    rest += piece
                rest = rest[length:]
            if fault == "delay":
                time.sleep(pause)
            status = h.get("x-status", "200 OK")
            extra = h.get("x-answer-header", "")
            extra = extra + "\r\n" if extra else ""
            if fault == "body":
                conn.sendall(("HTTP/1.1 %s\r\n%s\r\n" % (
                    status, "" if status[:3] in ("204", "304") else "Content-Length: %d\r\n" % len(rid))).encode())
                time.sleep(pause)
                conn.sendall(rid)
            elif fault == "clte":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 60\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             b"%x\r\n%s\r\n0\r\n\r\n" % (len(rid), rid))
                time.sleep(pause)
                conn.sendall(whole("200 OK", rid + b"-late"))
            elif fault == "twolen":
                conn.sendall(whole(status, rid, "Content-Length: %d\r\n" % len(rid)))
                time.sleep(pause)
                conn.sendall(whole("200 OK", rid + b"-late"))
            else:
                conn.sendall(whole(status, rid, extra))
                if fault == "late":
                    time.sleep(pause)
                    conn.sendall(whole("200 OK", rid + b"-late"))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    if MODE == "faulty":
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 8090))
        srv.listen(128)
        open(os.path.join(RECORD, "ready"), "w").close()
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve_faulty, args=(c,), daemon=True).start()
    srv = Server(("127.0.0.1", 8090), Handler)
    open(os.path.join(RECORD, "ready"), "w").close()
    srv.serve_forever()


main()
