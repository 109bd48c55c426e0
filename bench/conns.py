#!/usr/bin/env python3
"""Holds many client connections to one server on 127.0.0.1 and reports
what became of them, for the memory and resource checks.

    conns.py MODE --port P --count N --status FILE [--release FILE] [--stop FILE]

Modes:
  idle   each connection asks GET / once, reads the answer and stays open;
  slow   each connection sends the start of a request head and then one
         more byte every --interval seconds, never finishing it; the time
         from connect until the server cuts it off (and any answer it gave
         first, such as 408) is recorded;
  flood  like idle, but every connection is started at once over --ramp
         seconds, so that a server with a connection limit leaves some
         waiting: in its listen queue (connected, unanswered) or still
         connecting (the queue full).

Every half second the counts go to FILE as one JSON object (written whole,
then renamed). When the --release file appears, the connections holding an
answer are closed, and so is every later one as soon as it is answered, so
a server that holds the rest back can be seen serving them as slots free.
When the --stop file appears (or --max seconds pass) everything closes, a
last status is written and the program exits 0.
"""
import argparse
import asyncio
import json
import os
import statistics
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: bench-unit\r\n\r\n"
SLOW_START = b"GET / HTTP/1.1\r\nHost: bench-unit\r\nX-Slow: "
POLL_S = 0.5
ANSWER_WAIT_S = 600
BATCH_WAIT_S = 10


class Tally:
    def __init__(self):
        self.t0 = time.monotonic()
        self.connecting = 0
        self.waiting = 0        # connected, request (part) sent, no answer yet
        self.held = 0           # answered and still open
        self.served = 0         # answered 200, ever
        self.served_after_release = 0
        self.last_answer_s = None
        self.peer_closed_idle = 0  # answered, then closed by the server
        self.refused = {}       # reason -> count
        self.cut_s = []         # slow mode: seconds from connect to cut-off
        self.cut_answer = {}    # slow mode: status sent before the cut-off -> count
        self.released_at = None
        self.all_started_s = None

    def refuse(self, why):
        self.refused[why] = self.refused.get(why, 0) + 1

    def now(self):
        return time.monotonic() - self.t0

    def summary(self):
        cut = sorted(self.cut_s)
        return {
            "t": round(self.now(), 2),
            "all_started_s": self.all_started_s,
            "connecting": self.connecting,
            "waiting": self.waiting,
            "held": self.held,
            "served": self.served,
            "served_after_release": self.served_after_release,
            "last_answer_s": self.last_answer_s,
            "released_s": self.released_at,
            "peer_closed_idle": self.peer_closed_idle,
            "refused": self.refused,
            "cut": len(cut),
            "cut_min_s": round(cut[0], 1) if cut else None,
            "cut_median_s": round(statistics.median(cut), 1) if cut else None,
            "cut_max_s": round(cut[-1], 1) if cut else None,
            "cut_answer": self.cut_answer,
        }


async def read_answer(reader):
    """Status code of one answer, its body read by Content-Length."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return status


async def one_held(tally, args, released):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
    except OSError as e:
        tally.connecting -= 1
        tally.refuse("connect: " + (e.strerror or type(e).__name__))
        return
    tally.connecting -= 1
    tally.waiting += 1
    answered = False
    try:
        writer.write(REQUEST)
        await writer.drain()
        status = await asyncio.wait_for(read_answer(reader), ANSWER_WAIT_S)
        tally.waiting -= 1
        answered = True
        if status != 200:
            tally.refuse("answer %d" % status)
            return
        tally.served += 1
        tally.last_answer_s = round(tally.now(), 2)
        if released.is_set():
            tally.served_after_release += 1
            return
        tally.held += 1
        # Held until released; a server that closes an idle connection
        # first shows up as peer_closed_idle.
        rel = asyncio.ensure_future(released.wait())
        eof = asyncio.ensure_future(reader.read(1))
        done, _ = await asyncio.wait({rel, eof}, return_when=asyncio.FIRST_COMPLETED)
        tally.held -= 1
        if eof in done:
            tally.peer_closed_idle += 1
        for f in (rel, eof):
            f.cancel()
    except (asyncio.IncompleteReadError, ConnectionError) as e:
        if not answered:
            tally.waiting -= 1
            tally.refuse("closed unanswered" if isinstance(e, asyncio.IncompleteReadError)
                         else "reset unanswered")
    except OSError as e:
        if not answered:
            tally.waiting -= 1
        tally.refuse("error: " + (e.strerror or type(e).__name__))
    except asyncio.CancelledError:
        if not answered:
            tally.waiting -= 1
        raise
    finally:
        writer.close()


async def one_slow(tally, args):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
    except OSError as e:
        tally.connecting -= 1
        tally.refuse("connect: " + (e.strerror or type(e).__name__))
        return
    tally.connecting -= 1
    tally.waiting += 1
    start = time.monotonic()
    got = b""
    try:
        writer.write(SLOW_START)
        await writer.drain()
        while True:
            try:
                data = await asyncio.wait_for(reader.read(4096), args.interval)
            except asyncio.TimeoutError:
                writer.write(b"a")
                await writer.drain()
                continue
            if not data:
                break
            got += data
    except OSError:
        pass
    except asyncio.CancelledError:
        tally.waiting -= 1
        raise
    finally:
        writer.close()
    tally.waiting -= 1
    tally.cut_s.append(time.monotonic() - start)
    parts = got.split(b" ", 2)
    code = parts[1].decode("latin-1") if got.startswith(b"HTTP/") and len(parts) > 1 else "none"
    tally.cut_answer[code] = tally.cut_answer.get(code, 0) + 1


async def settle(tally, mode):
    """Waits, boundedly, until the batch so far is connected (and, idle,
    answered)."""
    until = time.monotonic() + BATCH_WAIT_S
    await asyncio.sleep(0)
    while time.monotonic() < until:
        if tally.connecting == 0 and (mode != "idle" or tally.waiting == 0):
            return
        await asyncio.sleep(0.01)


def write_status(path, tally):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(tally.summary(), f)
    os.replace(tmp, path)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["idle", "slow", "flood"])
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--status", required=True)
    ap.add_argument("--release")
    ap.add_argument("--stop")
    ap.add_argument("--ramp", type=float, default=2.0)
    ap.add_argument("--interval", type=float, default=3.0)
    ap.add_argument("--max", type=float, default=300.0)
    args = ap.parse_args()

    tally = Tally()
    released = asyncio.Event()
    tasks = []
    step = args.ramp / args.count if args.count else 0
    # idle and slow open at most a batch at a time, so a small listen
    # queue never drops a connect; flood opens them all on a fixed pace.
    batch = 50
    for i in range(args.count):
        # Counted from the moment it is scheduled, so that a batch is not
        # taken as settled before its connects have begun.
        tally.connecting += 1
        if args.mode == "slow":
            tasks.append(asyncio.ensure_future(one_slow(tally, args)))
        else:
            tasks.append(asyncio.ensure_future(one_held(tally, args, released)))
        if args.mode == "flood":
            await asyncio.sleep(step)
        elif i % batch == batch - 1:
            await settle(tally, args.mode)
    if args.mode != "flood":
        await settle(tally, args.mode)
    tally.all_started_s = round(tally.now(), 2)

    deadline = time.monotonic() + args.max
    while time.monotonic() < deadline:
        write_status(args.status, tally)
        if args.release and not released.is_set() and os.path.exists(args.release):
            tally.released_at = round(tally.now(), 2)
            released.set()
        if args.stop and os.path.exists(args.stop):
            break
        await asyncio.sleep(POLL_S)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    write_status(args.status, tally)


if __name__ == "__main__":
    asyncio.run(main())
