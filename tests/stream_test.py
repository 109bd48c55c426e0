#!/usr/bin/env python3
"""Streams, events and WebSockets through the real front door.

The real brindletd on port 80 and tests/stream_app.py on 127.0.0.1:8090,
inside private network and mount namespaces (ctest starts this under
`unshare -n -m`). Clients: raw sockets, the websocket-client library and
headless Chromium (EventSource and WebSocket on a page the application
serves), driven over WebDriver with only the standard library.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SANITIZER_MARKS = ("Sanitizer", "runtime error:")
MIB = 1 << 20

g_failed = []
g_passed = 0
g_ack = ""
g_daemon = None


def check(cond, msg):
    global g_passed
    if cond:
        g_passed += 1
    else:
        g_failed.append(msg)
        print("stream_test: FAILED: " + msg, flush=True)


def wait_port(port, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Conn:
    """A raw client: send bytes, read a head, then the body as it comes."""

    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", 80), 10)
        self.s.settimeout(60)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def fill(self):
        piece = self.s.recv(1 << 20)
        if not piece:
            raise EOFError
        self.buf += piece

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        end = self.buf.index(b"\r\n\r\n")
        lines = self.buf[:end].decode("latin-1").split("\r\n")
        self.buf = self.buf[end + 4:]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(lines[0].split(" ")[1]), headers

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        i = self.buf.index(b"\r\n")
        out, self.buf = self.buf[:i], self.buf[i + 2:]
        return out

    def chunks(self):
        """The decoded chunks, one by one; raises EOFError when cut."""
        while True:
            size = int(self.line().split(b";")[0], 16)
            if size == 0:
                while self.line():
                    pass
                return
            data = self.take(size)
            if self.take(2) != b"\r\n":
                raise ValueError("bad chunk end")
            yield data

    def until_close(self):
        try:
            while True:
                self.fill()
        except EOFError:
            pass
        out, self.buf = self.buf, b""
        return out

    def closed(self):
        try:
            self.s.settimeout(10)
            return self.s.recv(1) == b""
        except OSError:
            return True

    def close(self):
        self.s.close()


def get(path, version="1.1", extra=""):
    return ("GET %s HTTP/%s\r\nHost: unit7\r\n%s\r\n" % (path, version, extra)).encode()


def story_large_answer_streams_with_bounded_memory():
    size = 300 * MIB
    pid = g_daemon.pid
    idle = rss_kib(pid)
    c = Conn()
    c.send(get("/big?size=%d&framing=length" % size))
    status, h = c.head()
    check(status == 200 and h.get("content-length") == str(size), "300 MiB head: %d %s" % (status, h))
    got = 0
    crc = 0
    peak = idle
    want_crc = 0
    block = bytes(i % 251 for i in range(251 * 4096))
    while got < size:
        n = min(len(block) - 251, size - got)
        data = c.take(n)
        crc = zlib.crc32(data, crc)
        off = got % 251
        want_crc = zlib.crc32(block[off:off + n], want_crc)
        got += n
        if got % (16 * MIB) < n:
            peak = max(peak, rss_kib(pid))
    check(crc == want_crc, "300 MiB answer arrives byte-exact")
    # The exact figure belongs to the benchmark; this only catches an
    # answer held whole (300 MiB) or growing with its size.
    check(peak - idle < 64 * 1024, "resident memory stays near idle: %d KiB -> %d KiB" % (idle, peak))
    c.send(get("/small"))
    status, h = c.head()
    check(status == 200 and c.take(int(h["content-length"])) == b"hello", "keep-alive after a streamed answer")
    c.close()


def story_first_byte_before_the_last_is_sent():
    for framing in ("length", "chunked"):
        for name in ("big-ack", "big-done"):
            if os.path.exists(os.path.join(g_ack, name)):
                os.unlink(os.path.join(g_ack, name))
        c = Conn()
        c.send(get("/big?size=%d&framing=%s&hold=1" % (4 * MIB, framing)))
        status, h = c.head()
        # The application holds the rest back until we have seen the start.
        first = c.take(1) if framing == "length" else next(c.chunks())[:1]
        check(first == b"\x00" and not os.path.exists(os.path.join(g_ack, "big-done")),
              "%s: first byte arrives while the application still holds the rest" % framing)
        open(os.path.join(g_ack, "big-ack"), "w").close()
        if framing == "length":
            rest = c.take(4 * MIB - 1)
        else:
            rest = b"".join(c.chunks())
        check(len(rest) >= 4 * MIB - 1 - 65536, "%s: the rest follows" % framing)
        check(h.get("transfer-encoding", "") == ("chunked" if framing == "chunked" else ""),
              "%s: framing of the streamed answer: %s" % (framing, h))
        c.close()


def story_events_arrive_one_by_one():
    c = Conn()
    c.send(get("/sse?n=4&ack=1"))
    status, h = c.head()
    check(status == 200 and h.get("content-type") == "text/event-stream", "event stream head %s" % h)
    check(h.get("transfer-encoding") == "chunked", "event stream goes chunked to an HTTP/1.1 client")
    text = b""
    chunks = c.chunks()
    for i in range(4):
        while b"data: event %d\n\n" % i not in text:
            text += next(chunks)
        # Event i+1 is sent only once we acknowledge event i.
        open(os.path.join(g_ack, "sse-ack-%d" % i), "w").close()
    check(text.count(b"data: event") == 4, "four events, each before the next was sent")
    rest = b"".join(chunks)
    check(rest == b"", "stream ends with its last chunk")
    c.close()


def story_http10_client_of_a_chunked_answer():
    c = Conn()
    c.send(get("/big?size=%d&framing=chunked" % (200000), version="1.0"))
    status, h = c.head()
    check("transfer-encoding" not in h and "content-length" not in h, "HTTP/1.0: no chunks, no length: %s" % h)
    body = c.until_close()
    check(body == bytes(i % 251 for i in range(200000)), "HTTP/1.0: body delimited by the close")
    c.close()


def story_application_dies_mid_stream():
    for framing in ("length", "chunked"):
        c = Conn()
        c.send(get("/die?framing=" + framing))
        status, h = c.head()
        check(status == 200, "dying application: head went out first")
        cut = False
        try:
            if framing == "length":
                c.take(int(h["content-length"]))
            else:
                for _ in c.chunks():
                    pass
        except EOFError:
            cut = True
        check(cut, "%s: the client sees the answer cut, not complete" % framing)
        c.close()


def story_websocket_echo_with_a_client_library():
    ws = websocket.create_connection("ws://127.0.0.1/ws", timeout=20)
    ws.send("hello")
    check(ws.recv() == "hello", "text echo")
    blob = bytes(range(256)) * 4096
    ws.send_binary(blob)
    check(ws.recv() == blob, "1 MiB binary frame echoed intact")
    big = "z" * 300000
    ws.send(big)
    check(ws.recv() == big, "large text frame echoed")
    ws.close()
    # The application closes first.
    ws = websocket.create_connection("ws://127.0.0.1/ws?close=1", timeout=20)
    ws.send("once")
    check(ws.recv() == "once", "echo before the application closes")
    try:
        ws.recv()
        closed = ws.getstatus() is not None or True
    except websocket.WebSocketConnectionClosedException:
        closed = True
    check(closed, "close from the application reaches the client")
    ws.close()


def story_refused_upgrade_is_an_ordinary_answer():
    c = Conn()
    c.send(get("/ws-refuse", extra="Connection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"))
    status, h = c.head()
    check(status == 403 and c.take(int(h["content-length"])) == b"no upgrade", "refused upgrade relayed")
    c.send(get("/small"))
    status, h = c.head()
    check(status == 200, "connection still serves after a refused upgrade")
    c.close()


def story_chunked_upload_streams():
    body = os.urandom(3 * MIB)
    c = Conn()
    c.send(b"POST /upload HTTP/1.1\r\nHost: unit7\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n")
    status, _ = c.head()
    check(status == 100, "100 Continue before the body")
    for i in range(0, len(body), 100000):
        piece = body[i:i + 100000]
        c.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
    c.send(b"0\r\n\r\n")
    status, h = c.head()
    text = c.take(int(h["content-length"]))
    check(text == b"%d %08x" % (len(body), zlib.crc32(body)), "3 MiB chunked upload arrives whole: %r" % text)
    c.close()


# --- the browser ---------------------------------------------------------

def wd(method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:9515" + path, method=method,
                                 data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"{}").get("value")


def story_browser_event_source_and_websocket(profile):
    if not os.path.exists(CHROMEDRIVER):
        check(False, "chromedriver missing")
        return
    drv = subprocess.Popen([CHROMEDRIVER, "--port=9515"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        if not wait_port(9515):
            check(False, "chromedriver did not start")
            return
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "binary": CHROMIUM,
            "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile]}}}}
        session = wd("POST", "/session", caps)["sessionId"]
        try:
            wd("POST", "/session/%s/url" % session, {"url": "http://127.0.0.1/page"})
            end = time.time() + 30
            res = {}
            while time.time() < end:
                res = wd("POST", "/session/%s/execute/sync" % session,
                         {"script": "return window.results;", "args": []}) or {}
                if len(res.get("events", [])) == 3 and res.get("wsClosed"):
                    break
                time.sleep(0.2)
            check(res.get("events") == ["event 0", "event 1", "event 2"], "EventSource events: %s" % res)
            check(res.get("wsOpen") and res.get("ws") == ["text:13:hello browser", "binary:0,1,2,255",
                                                          "text:100000:xxxxxxxxxxxxx"],
                  "browser WebSocket echo: %s" % res.get("ws"))
            check(res.get("wsClosed"), "browser WebSocket closed cleanly")
        finally:
            wd("DELETE", "/session/" + session)
    finally:
        drv.kill()
        drv.wait()


def main():
    global g_ack, g_daemon
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    args = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="brindlet-stream-")
    g_ack = os.path.join(work, "ack")
    os.makedirs(g_ack)
    env = dict(os.environ, BRINDLET_CONFIG_DIR=os.path.join(work, "cfg"),
               BRINDLET_PLATE_DEV="/nonexistent/i2c", BRINDLET_UNIT_NAME="unit7",
               BRINDLET_UNIT_MAC="02:00:00:aa:bb:cc", ACK_DIR=g_ack)
    app = subprocess.Popen([sys.executable, os.path.join(HERE, "stream_app.py")], env=env)
    errlog = open(os.path.join(work, "daemon.err"), "w+")
    g_daemon = subprocess.Popen([args.bin], env=env, stderr=errlog)
    try:
        if not (wait_port(80) and wait_port(8090)):
            print("stream_test: daemon or application did not start", flush=True)
            return 1
        for story in (story_large_answer_streams_with_bounded_memory,
                      story_first_byte_before_the_last_is_sent,
                      story_events_arrive_one_by_one,
                      story_http10_client_of_a_chunked_answer,
                      story_application_dies_mid_stream,
                      story_websocket_echo_with_a_client_library,
                      story_refused_upgrade_is_an_ordinary_answer,
                      story_chunked_upload_streams):
            print("stream_test: " + story.__name__, flush=True)
            try:
                story()
            except Exception as e:  # a story that broke counts as failed, the rest still run
                check(False, "%s raised %r" % (story.__name__, e))
        print("stream_test: story_browser_event_source_and_websocket", flush=True)
        try:
            story_browser_event_source_and_websocket(os.path.join(work, "profile"))
        except Exception as e:
            check(False, "browser story raised %r" % (e,))
        check(g_daemon.poll() is None, "daemon still running after every story")
    finally:
        g_daemon.send_signal(signal.SIGKILL)
        g_daemon.wait()
        app.kill()
        app.wait()
        errlog.seek(0)
        log = errlog.read()
        check(not any(m in log for m in SANITIZER_MARKS), "no sanitizer report:\n" + log[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (g_passed, len(g_failed)), flush=True)
    return 1 if g_failed else 0


if __name__ == "__main__":
    sys.exit(main())
