#!/usr/bin/env python3
"""A streaming application on 127.0.0.1:8090 for the front door's relay tests.

Paths (GET unless said):
  /big?size=N&framing=length|chunked|close&hold=1
        N bytes, byte i being i % 251. With hold=1 it sends the first MiB,
        then waits until the file ACK_DIR/big-ack exists before the rest,
        and leaves ACK_DIR/big-done once the last byte is out.
  /sse?n=N&ack=1
        an event stream of N events ("id: i", "data: event i"), ended by
        close; with ack=1 event i+1 waits for ACK_DIR/sse-ack-i.
  /ws   a WebSocket echo (text and binary, any size); /ws?close=1 closes
        from this side after the first echo.
  /ws-refuse
        answers an upgrade request with 403 and a body.
  /die?framing=length|chunked
        announces 10 MB, sends 200 kB and closes mid-answer.
  /page the page a browser loads to try EventSource and WebSocket.
  POST /upload  answers with the body's length and CRC-32 (length or chunked).
Anything else: "hello" with a length.
"""
import base64
import hashlib
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import zlib

ACK_DIR = os.environ.get("ACK_DIR", "/tmp")
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PAGE = b"""<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>live</title></head>
<body><p id="s">running</p><script>
window.results = {events: [], ws: [], wsOpen: false, wsClosed: false};
const es = new EventSource('/sse?n=3');
es.onmessage = (e) => { window.results.events.push(e.data); if (window.results.events.length == 3) es.close(); };
const ws = new WebSocket('ws://' + location.host + '/ws');
ws.binaryType = 'arraybuffer';
ws.onopen = () => { window.results.wsOpen = true; ws.send('hello browser');
  ws.send(new Uint8Array([0, 1, 2, 255]).buffer); ws.send('x'.repeat(100000)); };
ws.onmessage = (m) => { window.results.ws.push(typeof m.data === 'string' ? 'text:' + m.data.length + ':' + m.data.slice(0, 13)
  : 'binary:' + Array.from(new Uint8Array(m.data)).join(',')); if (window.results.ws.length == 3) ws.close(1000, 'done'); };
ws.onclose = () => { window.results.wsClosed = true; };
</script></body></html>"""


def pattern(start, n):
    return bytes((start + i) % 251 for i in range(n))


BLOCK = pattern(0, 251 * 4096)  # a whole number of periods


def wait_file(name, seconds=20):
    path = os.path.join(ACK_DIR, name)
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


def touch(name):
    with open(os.path.join(ACK_DIR, name), "w"):
        pass


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None, None, b""
        data += piece
    end = data.index(b"\r\n\r\n")
    lines = data[:end].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, data[end + 4:]


def send_body(conn, size, framing, hold):
    sent = 0
    while sent < size:
        if hold and sent >= (1 << 20) and not os.path.exists(os.path.join(ACK_DIR, "big-ack")):
            wait_file("big-ack")
        off = sent % 251
        n = min(size - sent, len(BLOCK) - 251)
        piece = BLOCK[off:off + n]
        if hold and sent < (1 << 20):
            piece = piece[:(1 << 20) - sent]
        if framing == "chunked":
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            conn.sendall(piece)
        sent += len(piece)
    if framing == "chunked":
        conn.sendall(b"0\r\n\r\n")
    touch("big-done")


def read_length(conn, buf, length, rest=None):
    while len(buf) < length:
        piece = conn.recv(1 << 20)
        if not piece:
            return None
        buf += piece
    if rest is not None:
        rest.append(buf[length:])
    return buf[:length]


def read_chunked(conn, buf):
    body = b""
    while True:
        while b"\r\n" not in buf:
            piece = conn.recv(1 << 20)
            if not piece:
                return None
            buf += piece
        i = buf.index(b"\r\n")
        size = int(buf[:i].split(b";")[0], 16)
        buf = buf[i + 2:]
        if size == 0:
            return body
        rest = []
        data = read_length(conn, buf, size + 2, rest)
        if data is None:
            return None
        body += data[:size]
        buf = rest[0]


def ws_frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def ws_read(conn, buf):
    def need(k):
        nonlocal buf
        while len(buf) < k:
            piece = conn.recv(65536)
            if not piece:
                raise EOFError
            buf += piece
    need(2)
    b0, b1 = buf[0], buf[1]
    n = b1 & 0x7F
    pos = 2
    if n == 126:
        need(4)
        n = struct.unpack("!H", buf[2:4])[0]
        pos = 4
    elif n == 127:
        need(10)
        n = struct.unpack("!Q", buf[2:10])[0]
        pos = 10
    need(pos + 4 + n)
    mask = buf[pos:pos + 4]
    data = bytes(c ^ mask[i % 4] for i, c in enumerate(buf[pos + 4:pos + 4 + n]))
    return b0 & 0x0F, data, buf[pos + 4 + n:]


def websocket(conn, headers, rest, close_first):
    key = headers.get("sec-websocket-key", "").encode()
    accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    buf = rest
    while True:
        try:
            op, data, buf = ws_read(conn, buf)
        except EOFError:
            return
        if op == 8:
            conn.sendall(ws_frame(8, data[:2]))
            return
        if op == 9:
            conn.sendall(ws_frame(10, data))
            continue
        conn.sendall(ws_frame(op, data))
        if close_first:
            conn.sendall(ws_frame(8, struct.pack("!H", 1000) + b"bye"))
            time.sleep(0.2)
            return


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        line, headers, rest = read_head(conn)
        if line is None:
            return
        method, target, _ = line.split(" ", 2)
        url = urllib.parse.urlsplit(target)
        q = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        if method == "POST":
            body = read_chunked(conn, rest) if "transfer-encoding" in headers else read_length(
                conn, rest, int(headers.get("content-length", "0")))
            if body is None:
                return
            text = b"%d %08x" % (len(body), zlib.crc32(body))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
        elif path == "/big":
            size = int(q.get("size", "0"))
            framing = q.get("framing", "length")
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            if framing == "length":
                head += b"Content-Length: %d\r\n" % size
            elif framing == "chunked":
                head += b"Transfer-Encoding: chunked\r\n"
            conn.sendall(head + b"\r\n")
            send_body(conn, size, framing, q.get("hold") == "1")
        elif path == "/sse":
            n = int(q.get("n", "3"))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Cache-Control: no-cache\r\n\r\n")
            for i in range(n):
                conn.sendall(b"id: %d\ndata: event %d\n\n" % (i, i))
                if q.get("ack") == "1" and i + 1 < n and not wait_file("sse-ack-%d" % i):
                    return
                if q.get("ack") != "1":
                    time.sleep(0.1)
        elif path == "/ws" and headers.get("upgrade", "").lower() == "websocket":
            websocket(conn, headers, rest, q.get("close") == "1")
        elif path == "/ws-refuse":
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nno upgrade")
        elif path == "/die":
            if q.get("framing") == "chunked":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                for _ in range(4):
                    conn.sendall(b"c350\r\n" + b"d" * 50000 + b"\r\n")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + b"d" * 200000)
            conn.shutdown(socket.SHUT_RDWR)
        elif path == "/page":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(PAGE) + PAGE)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    srv = Server(("127.0.0.1", 8090), Handler)
    touch("app-ready")
    srv.serve_forever()
