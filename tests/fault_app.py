#!/usr/bin/env python3
"""The application behind the front door in the fault-injection test, on
127.0.0.1:8090: GET /healthz and GET /app answer "ok"; POST /upload reads
its body (length or chunked) and answers its size; GET /ws with an
Upgrade header switches protocols and then echoes every byte until the
client closes. Once listening it writes an empty file named by argv[1]."""
import socket
import sys
import threading


def read_head(f):
    lines = []
    while True:
        line = f.readline(65536)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def read_body(f, headers):
    if headers.get("transfer-encoding", "").lower() == "chunked":
        size = 0
        while True:
            n = int(f.readline(1024).split(b";")[0], 16)
            if n == 0:
                while f.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return size
            size += len(f.read(n))
            f.readline(16)
    n = int(headers.get("content-length", "0"))
    return len(f.read(n)) if n else 0


def answer(conn, text, close=False):
    body = text.encode()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (len(body), b"Connection: close\r\n" if close else b"") + body)


def serve(conn):
    f = conn.makefile("rb")
    try:
        while True:
            lines = read_head(f)
            if not lines:
                return
            method, path = lines[0].split(" ")[:2]
            headers = {}
            for l in lines[1:]:
                k, _, v = l.partition(":")
                headers[k.strip().lower()] = v.strip()
            if path == "/ws" and headers.get("upgrade", "").lower() == "websocket":
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
                while True:
                    data = f.read1(65536)
                    if not data:
                        return
                    conn.sendall(data)
            if method == "POST":
                answer(conn, "got %d" % read_body(f, headers))
            else:
                answer(conn, "ok")
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 8090))
    s.listen(64)
    open(sys.argv[1], "w").close()
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
