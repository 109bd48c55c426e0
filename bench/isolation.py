#!/usr/bin/env python3
"""Whether a proxy lets one client see what the application left for
another. Two roles:

  isolation.py app PORT
      an application on 127.0.0.1:PORT that answers each request with its
      X-Id and then, X-Late ms later (1, 5 or 20), sends a second whole
      answer "<id>-late" on the same connection, as a buggy handler or a
      retried write would.

  isolation.py load PORT CLIENTS SECONDS
      CLIENTS keep-alive clients, each from its own 127.0.9.x address,
      each request carrying an id of its own, for SECONDS; prints one
      line: requests, answers with the request's own id, with an earlier
      id of the same client, with another client's id, and failures.
"""
import socket
import sys
import threading
import time

LATE_MS = (1, 5, 20)


def serve(conn):
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
            end = data.index(b"\r\n\r\n")
            head, data = data[:end].decode("latin-1"), data[end + 4:]
            h = {}
            for line in head.split("\r\n")[1:]:
                k, _, v = line.partition(":")
                h[k.strip().lower()] = v.strip()
            rid = h.get("x-id", "-").encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(rid), rid))
            time.sleep(int(h.get("x-late", "1")) / 1000.0)
            late = rid + b"-late"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(late), late))
    except OSError:
        pass
    finally:
        conn.close()


def app(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(512)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def read_answer(f):
    """The body of one answer (length or chunked), or None."""
    line = f.readline()
    if not line:
        return None
    length, chunked = 0, False
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        k, _, v = line.decode("latin-1").partition(":")
        if k.strip().lower() == "content-length":
            length = int(v)
        elif k.strip().lower() == "transfer-encoding" and "chunked" in v.lower():
            chunked = True
    if not chunked:
        return f.read(length)
    body = b""
    while True:
        n = int(f.readline().split(b";")[0], 16)
        if n == 0:
            f.readline()
            return body
        body += f.read(n)
        f.readline()


def client(i, port, until, tally, lock):
    me = "c%d-" % i
    k = 0
    own = mine = other = failed = 0
    sock = f = None
    while time.monotonic() < until:
        try:
            if sock is None:
                sock = socket.socket()
                sock.bind(("127.0.9.%d" % (i + 1), 0))
                sock.settimeout(5)
                sock.connect(("127.0.0.1", port))
                f = sock.makefile("rb")
            rid = me + str(k)
            sock.sendall(("GET /iso HTTP/1.1\r\nHost: unit\r\nX-Id: %s\r\nX-Late: %d\r\n\r\n" %
                          (rid, LATE_MS[k % 3])).encode())
            k += 1
            body = read_answer(f)
            if body is None:
                raise OSError("closed")
            text = body.decode("latin-1")
            if text == rid:
                own += 1
            elif text.startswith(me):
                mine += 1
            elif text.startswith("c"):
                other += 1
            else:
                failed += 1
        except (OSError, ValueError):
            failed += 1
            if sock is not None:
                sock.close()
            sock = None
        time.sleep((k % 7) / 1000.0)
    if sock is not None:
        sock.close()
    with lock:
        tally[0] += k
        tally[1] += own
        tally[2] += mine
        tally[3] += other
        tally[4] += failed


def load(port, clients, seconds):
    tally = [0, 0, 0, 0, 0]
    lock = threading.Lock()
    until = time.monotonic() + seconds
    ts = [threading.Thread(target=client, args=(i, port, until, tally, lock)) for i in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("%d %d %d %d %d" % tuple(tally))


if __name__ == "__main__":
    if sys.argv[1] == "app":
        app(int(sys.argv[2]))
    else:
        load(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
