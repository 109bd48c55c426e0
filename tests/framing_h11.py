#!/usr/bin/python3
"""Python's h11 as a second independent parser for the framing check
(tests/e2e_framing.cpp), judging the bytes of a file without a network.

  framing_h11.py request FILE   the file is what a client sent; one line per verdict:
                                  req METHOD TARGET BODY-IN-HEX   a request it read whole
                                  err WHY                          a request it refused
  framing_h11.py answer FILE    the file is what an application answered to GET /a:
                                  res STATUS BODY-IN-HEX           the final answer it read whole
                                  err WHY                          an answer it refused
"""
import sys

import h11


def events(conn, data):
    """The events h11 reads from data and then the end of the stream; a
    refusal is printed as its verdict and ends them."""
    conn.receive_data(data)
    conn.receive_data(b"")
    while True:
        try:
            yield conn.next_event()
        except h11.RemoteProtocolError as e:
            print("err", str(e).replace("\n", " "))
            return


def judge_requests(data):
    conn = h11.Connection(our_role=h11.SERVER)
    method = target = None
    body = b""
    for event in events(conn, data):
        if isinstance(event, h11.Request):
            method, target, body = event.method, event.target, b""
        elif isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            print("req", method.decode(), target.decode(), body.hex())
            conn.send(h11.Response(status_code=200, headers=[("Content-Length", "2")]))
            if method != b"HEAD":
                conn.send(h11.Data(data=b"ok"))
            conn.send(h11.EndOfMessage())
            if conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                return
            conn.start_next_cycle()
        elif event is h11.NEED_DATA or isinstance(event, h11.ConnectionClosed) or event is h11.PAUSED:
            return


def judge_answer(data):
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method="GET", target="/a", headers=[("Host", "unit7")]))
    conn.send(h11.EndOfMessage())
    status = None
    body = b""
    for event in events(conn, data):
        if isinstance(event, h11.Response):
            status = event.status_code
        elif isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            print("res", status, body.hex())
            return
        elif event is h11.NEED_DATA or isinstance(event, h11.ConnectionClosed):
            print("err incomplete")
            return


def main():
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    if sys.argv[1] == "request":
        judge_requests(data)
    else:
        judge_answer(data)


if __name__ == "__main__":
    main()
