#!/usr/bin/env python3
"""A scripted stand-in for the unit's application on 127.0.0.1:8090.

Every connection gets the same treatment, chosen by the environment:

  FAKE_RECORD  folder; each accepted connection leaves conn-N there, each
               request read leaves req-N.head (the raw head), req-N.body
               (bodies up to 1 MiB) and req-N.info ("<length> <crc32>")
  FAKE_MODE    reply  - read one request, send the bytes of FAKE_REPLY
               silent - read one request, never answer
               big    - read one request, send a FAKE_BIG_SIZE byte body
                        (byte i is i % 251) framed by FAKE_BIG_FRAMING:
                        length, chunked or close
               echo   - serve requests in turn on each connection, each
                        answered with "<method> <target> <body>" under a
                        length; GET /sse answers an event stream of three
                        events ended by close, an upgrade request a 101
                        and then its bytes echoed until the peer closes
  FAKE_DELAY   seconds to stay silent before replying (a long poll)
  FAKE_STATUS  echo: the status line, "HTTP/1.1 200 OK" unless set
  FAKE_HEADERS echo: extra header lines (each ending CR LF) in each answer
  FAKE_DROP    echo: chance (0 to 1) that a connection is closed right
               after an answer; otherwise it waits for the next request a
               random time up to FAKE_IDLE_MS (default 50) and then closes,
               so idle connections end at random moments
  FAKE_AFTER   close (default) or hold: keep the connection open after
               the reply until the peer closes it; shut: end the sending
               side after the reply, then hold
  FAKE_PORT    port, 8090 unless set

Each request also leaves req-N.conn: the number of the connection it came on.

Once listening it leaves an empty file named ready in FAKE_RECORD. Files
are written before the reply goes out, so a client that has its answer
can read the record at once.
"""
import os
import random
import socket
import sys
import threading
import time
import zlib

RECORD = os.environ.get("FAKE_RECORD", "")
MODE = os.environ.get("FAKE_MODE", "reply")
AFTER = os.environ.get("FAKE_AFTER", "close")
PORT = int(os.environ.get("FAKE_PORT", "8090"))
DELAY = float(os.environ.get("FAKE_DELAY", "0"))
STATUS = os.environ.get("FAKE_STATUS", "HTTP/1.1 200 OK").encode()
HEADERS = os.environ.get("FAKE_HEADERS", "").encode()
DROP = float(os.environ.get("FAKE_DROP", "0"))
IDLE_MS = float(os.environ.get("FAKE_IDLE_MS", "50"))
REPLY = b""
if os.environ.get("FAKE_REPLY"):
    with open(os.environ["FAKE_REPLY"], "rb") as f:
        REPLY = f.read()

lock = threading.Lock()
counters = {"conn": 0, "req": 0}


def next_id(kind):
    with lock:
        counters[kind] += 1
        return counters[kind]


def record(name, data):
    if not RECORD:
        return
    tmp = os.path.join(RECORD, "." + name)
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(RECORD, name))


def read_request(conn, conn_id=0, data=b""):
    """One request from data and then conn: (head, body, what is left), or None."""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    end = data.index(b"\r\n\r\n") + 4
    head, rest = data[:end], data[end:]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
            break
    crc = zlib.crc32(rest[:length])
    got = len(rest[:length])
    keep = bytearray(rest[:length]) if length <= 1 << 20 else None
    left = rest[length:]
    while got < length:
        piece = conn.recv(min(1 << 20, length - got))
        if not piece:
            break
        crc = zlib.crc32(piece, crc)
        got += len(piece)
        if keep is not None:
            keep += piece
    n = next_id("req")
    record("req-%d.head" % n, head)
    if keep is not None:
        record("req-%d.body" % n, bytes(keep))
    record("req-%d.info" % n, b"%d %u" % (got, crc))
    record("req-%d.conn" % n, b"%d" % conn_id)
    return head, bytes(keep or b""), left


def big_body(size):
    block = bytes(i % 251 for i in range(251 * 64))
    sent = 0
    while sent < size:
        piece = block[: min(len(block), size - sent)]
        sent += len(piece)
        yield piece


def send_big(conn):
    size = int(os.environ.get("FAKE_BIG_SIZE", "0"))
    framing = os.environ.get("FAKE_BIG_FRAMING", "length")
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
    if framing == "length":
        head += b"Content-Length: %d\r\n" % size
    elif framing == "chunked":
        head += b"Transfer-Encoding: chunked\r\n"
    conn.sendall(head + b"\r\n")
    for piece in big_body(size):
        if framing == "chunked":
            conn.sendall(b"%x;n=1\r\n" % len(piece) + piece + b"\r\n")
        else:
            conn.sendall(piece)
    if framing == "chunked":
        conn.sendall(b"0\r\nX-Trailer: 1\r\n\r\n")


def hold(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def echo_events(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")
    for i in range(3):
        conn.sendall(b"data: event %d\n\n" % i)
        time.sleep(0.05)


def echo_bytes(conn, rest):
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\n\r\n" + rest)
    while True:
        piece = conn.recv(65536)
        if not piece:
            return
        conn.sendall(piece)


def serve_echo(conn, conn_id):
    rest = b""
    while True:
        got = read_request(conn, conn_id, rest)
        if got is None:
            return
        head, body, rest = got
        line = head.split(b"\r\n", 1)[0].split(b" ")
        if b"\r\nupgrade:" in head.lower():
            echo_bytes(conn, rest)
            return
        if line[1].startswith(b"/sse"):
            echo_events(conn)
            return
        text = line[0] + b" " + line[1] + b" " + body
        conn.sendall(STATUS + b"\r\nContent-Length: %d\r\n" % len(text) + HEADERS + b"\r\n" +
                     (b"" if line[0] == b"HEAD" else text))
        if random.random() < DROP:
            return
        if DROP:
            conn.settimeout(random.uniform(0, IDLE_MS) / 1000)
        try:
            if not rest:
                piece = conn.recv(65536)
                if not piece:
                    return
                rest = piece
        except socket.timeout:
            return
        conn.settimeout(None)


def serve(conn):
    try:
        conn_id = next_id("conn")
        record("conn-%d" % conn_id, b"")
        if MODE == "echo":
            serve_echo(conn, conn_id)
            return
        if read_request(conn, conn_id) is None:
            return
        if MODE == "silent":
            hold(conn)
            return
        time.sleep(DELAY)
        if MODE == "big":
            send_big(conn)
        else:
            conn.sendall(REPLY)
        if AFTER == "shut":
            conn.shutdown(socket.SHUT_WR)
        if AFTER in ("hold", "shut"):
            hold(conn)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", PORT))
    srv.listen(64)
    record("ready", b"")
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
