#!/usr/bin/env python3
"""The clients of the siege (scripts/siege.sh): attackers that hold a
front door's connections the way a hostile or broken client would, a
technician who asks for the network page every second, a watcher of the
server's processes, and the table that puts their records side by side.

    siege.py attack KIND --port P --addrs N --count C --seconds S --status FILE
    siege.py technician --port P --source ADDR --log FILE --stop FILE
    siege.py watch --log FILE --stop FILE PID...
    siege.py table --dir DIR [settings] KIND:ADDRS:TARGET...

attack opens C connections to 127.0.0.1:P from the addresses 127.1.0.1,
127.1.0.2, ... 127.1.0.N in turn (bound before connecting), all at once,
so they are taken as fast as the server accepts them, and holds each as
KIND says until S seconds have passed:

  silent  connects and sends nothing;
  head    sends a request head one byte every --trickle seconds, never
          finishing it;
  body    sends a whole POST /upload head announcing a 100000-byte body,
          then the body one byte every --trickle seconds;
  ws      asks GET /ws to become a WebSocket, reads the answer and stays
          quiet;
  stream  asks GET /sse for a long event stream and never reads it.

A connection the server closes, or one that could not be made, is made
again after a short pause, so the pressure lasts the whole attack. At the
end everything is closed and FILE gets one JSON object: the attack's start
and end (wall clock), the most connections open at once, how many the
server closed, the first answer status seen on each connection, and how
many connects failed or were still waiting.

technician asks GET /network from ADDR every --every seconds, one ask at a
time, each given up after --timeout seconds, until the stop file appears
(the ask under way then finishes); each ask appends a JSON line to the
log: when it started, how long it took, its status or why there was none.

watch samples the processes PID... every --every seconds until the stop
file appears: CPU ticks, threads, open descriptors and VmRSS, each summed
over the processes; one JSON line per sample.

table reads DIR/KIND-ADDRS-TARGET.{attack,tech,watch} of every run and
prints one row per run: the technician's worst answer time and failures,
and the server's CPU, threads, descriptors and memory, during the attack
and a few seconds after it.
"""
import argparse
import asyncio
import json
import os
import socket
import sys
import time

TARGET = "127.0.0.1"
RETRY_S = 0.2
# Connects under way at once. Fewer than the server's listen queue, so the
# kernel never answers with SYN cookies: a silent connection made on a
# cookie whose last handshake packet met a full queue is open on this side
# only, and would never reach the server at all.
CONNECT_WINDOW = 32
READ_SIZE = 4096
BODY_LENGTH = 100000
STREAM_EVENTS = 100000  # the application sends ten a second: far longer than any attack
WS_KEY = b"c2llZ2Ugb2YgdGhlIGRvb3I="
HEADS = {
    # The head trickles byte by byte from its first byte; the header
    # that follows the Host line never ends.
    "head": b"GET / HTTP/1.1\r\nHost: unit\r\nX-Trickle: ",
    "body": b"POST /upload HTTP/1.1\r\nHost: unit\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % BODY_LENGTH,
    "ws": b"GET /ws HTTP/1.1\r\nHost: unit\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: " + WS_KEY + b"\r\nSec-WebSocket-Version: 13\r\n\r\n",
    "stream": b"GET /sse?n=%d HTTP/1.1\r\nHost: unit\r\nAccept: text/event-stream\r\n\r\n"
              % STREAM_EVENTS,
}
KINDS = ["silent", "head", "body", "ws", "stream"]
KIND_NAMES = {
    "silent": "silent sockets",
    "head": "trickled heads",
    "body": "trickled bodies",
    "ws": "silent WebSockets",
    "stream": "unread streams",
}


def attacker_address(i):
    return "127.1.%d.%d" % (i // 250, i % 250 + 1)


def status_of(data):
    """The status code at the start of an answer, or None."""
    parts = data.split(b" ", 2)
    if data.startswith(b"HTTP/") and len(parts) > 1 and parts[1].isdigit():
        return parts[1].decode()
    return None


# ------------------------------------------------------------------ attack

class Tally:
    def __init__(self):
        self.open = 0
        self.peak_open = 0
        self.opened = 0
        self.cut = 0            # closed by the server while the attack ran
        self.answers = {}       # first status seen on a connection -> count
        self.connect_failed = {}  # why -> count
        self.still_connecting = 0

    def answer(self, data):
        code = status_of(data) or "other bytes"
        self.answers[code] = self.answers.get(code, 0) + 1


async def recv_until_closed(loop, s, tally, first):
    """Reads whatever the server sends until it closes; notes the first
    answer's status unless one was noted already."""
    while True:
        data = await loop.sock_recv(s, READ_SIZE)
        if not data:
            return
        if first:
            tally.answer(data)
            first = False


async def trickle(loop, s, tally, data, interval):
    """Sends data one byte every interval seconds (then zeros, should it
    ever run out), reading between bytes; returns when the server closes."""
    i = 0
    answered = False
    while True:
        byte = data[i:i + 1] or b"a"
        i += 1
        await loop.sock_sendall(s, byte)
        wake = loop.time() + interval
        while loop.time() < wake:
            try:
                got = await asyncio.wait_for(loop.sock_recv(s, READ_SIZE), wake - loop.time())
            except asyncio.TimeoutError:
                break
            if not got:
                return
            if not answered:
                tally.answer(got)
                answered = True


async def read_head(loop, s):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = await loop.sock_recv(s, READ_SIZE)
        if not piece:
            return data, True
        data += piece
    return data, False


async def hold(kind, loop, s, tally, args):
    """One connection's behaviour; returns when the server has closed it."""
    if kind == "silent":
        await recv_until_closed(loop, s, tally, True)
    elif kind == "head":
        await trickle(loop, s, tally, HEADS["head"] + b"a" * 100000, args.trickle)
    elif kind == "body":
        await loop.sock_sendall(s, HEADS["body"])
        await trickle(loop, s, tally, b"b" * BODY_LENGTH, args.trickle)
    elif kind == "ws":
        await loop.sock_sendall(s, HEADS["ws"])
        head, closed = await read_head(loop, s)
        if head:
            tally.answer(head)
        if not closed:
            await recv_until_closed(loop, s, tally, False)
    elif kind == "stream":
        await loop.sock_sendall(s, HEADS["stream"])
        # Never read: whether the server cut it is not known from here.
        await asyncio.sleep(float("inf"))


def peek_answer(s, tally):
    """The status of an unread stream, looked at without reading it."""
    try:
        data = s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except OSError:
        data = b""
    if data:
        tally.answer(data)
    else:
        tally.answers["none"] = tally.answers.get("none", 0) + 1


async def slot(i, args, tally, window, end):
    loop = asyncio.get_running_loop()
    source = attacker_address(i % args.addrs)
    while loop.time() < end:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((source, 0))
            async with window:
                await asyncio.wait_for(loop.sock_connect(s, (TARGET, args.port)),
                                       end - loop.time())
        except asyncio.TimeoutError:
            # Still waiting for the server when the attack ended.
            s.close()
            tally.still_connecting += 1
            return
        except OSError as e:
            s.close()
            why = e.strerror or type(e).__name__
            tally.connect_failed[why] = tally.connect_failed.get(why, 0) + 1
            await asyncio.sleep(RETRY_S)
            continue
        tally.opened += 1
        tally.open += 1
        tally.peak_open = max(tally.peak_open, tally.open)
        try:
            await asyncio.wait_for(hold(args.kind, loop, s, tally, args), end - loop.time())
            tally.cut += 1
        except asyncio.TimeoutError:
            if args.kind == "stream":
                peek_answer(s, tally)
            s.close()
            tally.open -= 1
            return
        except OSError:
            tally.cut += 1
        tally.open -= 1
        s.close()
        await asyncio.sleep(RETRY_S)


async def attack(args):
    tally = Tally()
    loop = asyncio.get_running_loop()
    start = time.time()
    end = loop.time() + args.seconds
    window = asyncio.Semaphore(CONNECT_WINDOW)
    await asyncio.gather(*(slot(i, args, tally, window, end) for i in range(args.count)))
    record = {
        "kind": args.kind,
        "addrs": args.addrs,
        "count": args.count,
        "start": start,
        "end": time.time(),
        "peak_open": tally.peak_open,
        "opened": tally.opened,
        "cut": None if args.kind == "stream" else tally.cut,
        "answers": tally.answers,
        "connect_failed": tally.connect_failed,
        "still_connecting": tally.still_connecting,
    }
    with open(args.status, "w") as f:
        json.dump(record, f)


# -------------------------------------------------------------- technician

def ask(port, source, timeout):
    """One GET /network: (status or None, seconds, why there was none)."""
    t0 = time.monotonic()
    deadline = t0 + timeout
    s = None
    try:
        s = socket.create_connection((TARGET, port), timeout=timeout, source_address=(source, 0))
        s.sendall(b"GET /network HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            s.settimeout(left)
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
        code = status_of(got)
        return code, time.monotonic() - t0, None if code else "closed unanswered"
    except socket.timeout:
        return None, time.monotonic() - t0, "timeout"
    except OSError as e:
        return None, time.monotonic() - t0, e.strerror or type(e).__name__
    finally:
        if s is not None:
            s.close()


def technician(args):
    limit = time.monotonic() + args.max
    with open(args.log, "a") as log:
        tick = time.monotonic()
        while not os.path.exists(args.stop) and time.monotonic() < limit:
            started = time.time()
            code, secs, why = ask(args.port, args.source, args.timeout)
            log.write(json.dumps({"t": started, "secs": round(secs, 4), "status": code,
                                  "error": why}) + "\n")
            log.flush()
            tick += args.every
            now = time.monotonic()
            if tick > now:
                time.sleep(tick - now)
            else:
                tick = now  # a slow ask does not make the next ones hurry


# ------------------------------------------------------------------- watch

CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_sample(pid):
    """(cpu ticks, threads, descriptors, VmRSS KiB) of one process, or None
    when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime and stime
        threads = rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, IndexError, ValueError):
        return None
    return ticks, threads, fds, rss


def watch(args):
    limit = time.monotonic() + args.max
    with open(args.log, "a") as log:
        while True:
            row = {"t": time.time(), "alive": 0, "ticks": 0, "threads": 0, "fds": 0, "rss": 0}
            for pid in args.pids:
                got = proc_sample(pid)
                if got is None:
                    continue
                row["alive"] += 1
                for key, value in zip(("ticks", "threads", "fds", "rss"), got):
                    row[key] += value
            log.write(json.dumps(row) + "\n")
            log.flush()
            if os.path.exists(args.stop) or time.monotonic() >= limit:
                return
            time.sleep(args.every)


# ------------------------------------------------------------------- table

def read_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def tech_figures(asks):
    """(worst answer, failures/asks) of the asks of one window."""
    if not asks:
        return "-", "-"
    failed = [a for a in asks if a["status"] is None]
    worst = "no answer" if failed else "%.3f s" % max(a["secs"] for a in asks)
    return worst, "%d/%d" % (len(failed), len(asks))


def cpu_percent(first, last):
    dt = last["t"] - first["t"]
    if dt <= 0:
        return "-"
    return "%.1f" % (100.0 * (last["ticks"] - first["ticks"]) / CLK_TCK / dt)


def proc_figures(samples, highest):
    """CPU % over the samples, then threads, descriptors and RSS (MiB):
    the highest of each when highest, else those of the last sample;
    'gone' when no process was left."""
    if len(samples) < 2:
        return ["-"] * 4
    if samples[-1]["alive"] == 0:
        return ["gone"] * 4
    if highest:
        threads, fds, rss = (max(s[key] for s in samples) for key in ("threads", "fds", "rss"))
    else:
        threads, fds, rss = samples[-1]["threads"], samples[-1]["fds"], samples[-1]["rss"]
    return [cpu_percent(samples[0], samples[-1]), str(threads), str(fds), "%.1f" % (rss / 1024.0)]


def answers_text(record):
    parts = ["%s:%d" % kv for kv in sorted(record["answers"].items())]
    for why, n in sorted(record["connect_failed"].items()):
        parts.append("connect %s:%d" % (why.lower(), n))
    if record["still_connecting"]:
        parts.append("connecting:%d" % record["still_connecting"])
    return " ".join(parts) or "-"


COLUMNS = [("attack", "<17"), ("from", ">4"), ("target", "<9"), ("open", ">4"), ("cut", ">4"),
           ("tech worst", ">10"), ("fail", ">5"), ("CPU%", ">5"), ("thr", ">4"), ("fds", ">4"),
           ("RSS", ">5"), ("|", "1"), ("tech worst", ">10"), ("fail", ">5"), ("CPU%", ">5"),
           ("thr", ">4"), ("fds", ">4"), ("RSS", ">5"), ("|", "1"), ("answers seen by the attacker", "")]


def table_line(values):
    return " ".join(format(v, spec) for v, (_, spec) in zip(values, COLUMNS)).rstrip()


def table(args):
    print("Siege: BRINDLET_MAX_CONNECTIONS=%d; each attack %d connections for %g s; technician "
          "GET /network from %s every %g s (given up after %g s)"
          % (args.cap, args.conns, args.seconds, args.tech_source, args.every, args.timeout))
    print("brindletd: the daemon's process; nginx: its %d worker(s) summed, worker_connections %d, "
          "master not counted" % (args.nginx_workers, args.cap))
    print("during = while the attack ran (CPU: % of one core over the attack; thr, fds, RSS MiB: "
          "highest sample)")
    print("after  = from the attack's end until %g s later (CPU over that time; thr, fds, RSS MiB: "
          "the last sample)" % args.settle)
    print("open = most attack connections open at once (the listen queue's included); cut = closed "
          "by the target during the attack")
    print("tech worst = the slowest ask begun in the window, 'no answer' when one got none within "
          "its limit; close to the")
    print("attack's length, it means the asks waited until the attack ended")
    print("answers = first status each attack connection saw (at the end for unread streams)")
    print()
    names = table_line([name for name, _ in COLUMNS])
    first = names.index("open")
    bar1 = names.index("|")
    bar2 = names.index("|", bar1 + 1)
    print(" " * first + " during ".center(bar1 - first - 1, "-") + "   "
          + " after ".center(bar2 - bar1 - 3, "-"))
    print(names)
    for run in args.runs:
        kind, addrs, target = run.split(":")
        base = os.path.join(args.dir, "%s-%s-%s" % (kind, addrs, target))
        try:
            with open(base + ".attack") as f:
                record = json.load(f)
        except (OSError, ValueError):
            print(table_line([KIND_NAMES[kind], addrs, target, "no record"]))
            continue
        start, end = record["start"], record["end"]
        asks = read_lines(base + ".tech")
        during_asks = [a for a in asks if start <= a["t"] < end]
        after_asks = [a for a in asks if a["t"] >= end]
        samples = read_lines(base + ".watch")
        during = [s for s in samples if start <= s["t"] <= end]
        after = [s for s in samples if s["t"] >= end]
        cut = "-" if record["cut"] is None else str(record["cut"])
        row = [KIND_NAMES[kind], addrs, target, str(record["peak_open"]), cut,
               *tech_figures(during_asks),
               *proc_figures(during, True),
               "|", *tech_figures(after_asks), *proc_figures(after, False),
               "|", answers_text(record)]
        print(table_line(row))


# -------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description="Clients of the siege (scripts/siege.sh).")
    sub = ap.add_subparsers(dest="command", required=True)

    a = sub.add_parser("attack")
    a.add_argument("kind", choices=KINDS)
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--addrs", type=int, default=1)
    a.add_argument("--count", type=int, required=True)
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--trickle", type=float, default=2.0)
    a.add_argument("--status", required=True)

    t = sub.add_parser("technician")
    t.add_argument("--port", type=int, required=True)
    t.add_argument("--source", default="127.9.9.9")
    t.add_argument("--every", type=float, default=1.0)
    t.add_argument("--timeout", type=float, default=10.0)
    t.add_argument("--log", required=True)
    t.add_argument("--stop", required=True)
    t.add_argument("--max", type=float, default=300.0)

    w = sub.add_parser("watch")
    w.add_argument("pids", type=int, nargs="+")
    w.add_argument("--every", type=float, default=0.5)
    w.add_argument("--log", required=True)
    w.add_argument("--stop", required=True)
    w.add_argument("--max", type=float, default=300.0)

    tb = sub.add_parser("table")
    tb.add_argument("runs", nargs="+", help="KIND:ADDRS:TARGET")
    tb.add_argument("--dir", required=True)
    tb.add_argument("--cap", type=int, required=True)
    tb.add_argument("--conns", type=int, required=True)
    tb.add_argument("--seconds", type=float, required=True)
    tb.add_argument("--settle", type=float, required=True)
    tb.add_argument("--every", type=float, default=1.0)
    tb.add_argument("--timeout", type=float, default=10.0)
    tb.add_argument("--tech-source", default="127.9.9.9")
    tb.add_argument("--nginx-workers", type=int, default=0)

    args = ap.parse_args()
    if args.command == "attack":
        if not 1 <= args.addrs <= 250 * 250:
            sys.exit("siege.py: --addrs out of range")
        asyncio.run(attack(args))
    elif args.command == "technician":
        technician(args)
    elif args.command == "watch":
        watch(args)
    else:
        table(args)


if __name__ == "__main__":
    main()
