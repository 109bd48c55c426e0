#!/usr/bin/env python3
"""A unit's application, small enough to start from.

The front door (brindletd) owns port 80 of the unit and passes every
request it does not answer itself on to this program on 127.0.0.1:8090.
Run it with

    python3 examples/app.py [--port 8090]

What it shows:

  GET  /healthz  "ok" with status 200. The front door asks this to tell
                 "running" from "NOT RUNNING" on its status page, so keep
                 it cheap and keep it answering.
  GET  /app      a small page with the client's address and a form (also
                 at /, but through the front door / is the front door's own).
  POST /note     the form's target: a page showing what was posted.
  GET  /events   an event stream, one event a second with a counter.
  GET  /firmware and /sim: the unit's menu (on the front door's own pages)
                 links to these two; they are the application's to serve.
                 Here each is a page saying what belongs there.

HEAD works for every page. Only the standard library is used.
"""
import argparse
import html
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

# A body larger than this is refused rather than read: whatever a client
# can make the application hold needs a limit.
NOTE_MAX = 64 * 1024
# A stream ends after an hour; the browser's EventSource reconnects on
# its own, so nothing is lost, and a forgotten tab cannot hold a thread
# for ever.
EVENTS_MAX = 3600

# Every page names its language and fits a phone's width (the viewport
# line); the menu repeats the unit's own, so the platform's pages and the
# application's read as one site.
PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
body{{font-family:sans-serif;margin:0;background:#f4f4f4;color:#222}}
nav{{background:#26303a;padding:.5em 0}}
nav a{{display:inline-block;padding:.5em 1em;line-height:28px;color:#cdd6e0;text-decoration:none}}
nav a[aria-current]{{background:#1f66c1;color:#fff}}
main{{padding:1em 1.5em}}
button,input{{font-size:1em;min-height:44px}}
:focus-visible{{outline:3px solid #1f66c1;outline-offset:2px}}
</style></head>
<body><nav aria-label="Unit">{menu}</nav>
<main><h1>{title}</h1>
{body}
</main></body></html>
"""

# The unit's menu: the front door serves Status and Network, the rest is ours.
MENU = (("/status", "Status"), ("/network", "Network"), ("/firmware", "Firmware"),
        ("/sim", "Simulation"), ("/app", "Application"))

FIRMWARE = """<p>This is where the unit's application shows its firmware: the
version it runs and, if the application offers it, a way to load another.
The unit's menu links here; the front door passes the page on to the
application, so each application fills it in its own way.</p>
"""

SIM = """<p>This is where the unit's application offers its simulation: a
way to try the machine's behaviour without moving it. The unit's menu
links here; the page is the application's to serve.</p>
"""

NOT_FOUND = """<p>Nothing here. The menu above leads to the unit's pages.</p>
"""

HOME = """<p>Your address: <b>{client}</b> <small>({source})</small></p>
<form method="post" action="/note">
<label>Note <input name="text" value="hello"></label>
<button type="submit">Post</button>
</form>
<p>Events: <span id="tick">waiting</span></p>
<script>
new EventSource("/events").onmessage = function (e) {{
  document.getElementById("tick").textContent = e.data;
}};
</script>
"""


def client_address(handler):
    """The client's address and where it was found.

    Behind the front door every connection comes from 127.0.0.1, so the
    client's own address can only come from the X-Forwarded-For header the
    front door adds. The front door drops any such header a client sends
    itself and names the one address it saw, so the value can be believed
    as long as the application listens on loopback only.
    """
    forwarded = handler.headers.get("X-Forwarded-For")
    if forwarded:
        return forwarded.split(",")[-1].strip(), "from X-Forwarded-For"
    return handler.client_address[0], "socket peer: no X-Forwarded-For header"


class Handler(BaseHTTPRequestHandler):
    # HTTP/1.0: each answer ends its connection, so no answer needs a
    # length it cannot know in advance (the event stream). The front door
    # opens a fresh connection for every request anyway.
    protocol_version = "HTTP/1.0"
    server_version = "example-app/1"

    def send_page(self, status, ctype, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_html(self, status, title, body):
        path = urlsplit(self.path).path
        menu = "\n".join('<a href="%s"%s>%s</a>' % (href, ' aria-current="page"' if href == path else "", name)
                         for href, name in MENU)
        self.send_page(status, "text/html; charset=utf-8", PAGE.format(title=title, body=body, menu=menu))

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/healthz":
            self.send_page(200, "text/plain; charset=utf-8", "ok\n")
        elif path in ("/app", "/"):
            client, source = client_address(self)
            body = HOME.format(client=html.escape(client), source=html.escape(source))
            self.send_html(200, "Example application", body)
        elif path == "/events":
            self.stream_events()
        elif path == "/firmware":
            self.send_html(200, "Firmware", FIRMWARE)
        elif path == "/sim":
            self.send_html(200, "Simulation", SIM)
        else:
            self.send_html(404, "Not found", NOT_FOUND)

    # HEAD is GET without the body; send_page leaves the body out.
    do_HEAD = do_GET

    def do_POST(self):
        if urlsplit(self.path).path != "/note":
            self.send_html(404, "Not found", NOT_FOUND)
            return
        length = self.headers.get("Content-Length", "0")
        if not length.isdigit():
            self.close_connection = True
            self.send_html(400, "Bad request", "<p>The note needs a length.</p>")
            return
        length = int(length)
        if length > NOTE_MAX:
            self.close_connection = True
            self.send_html(413, "Too large", "<p>A note holds at most %d bytes.</p>" % NOTE_MAX)
            return
        form = parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        text = form.get("text", [""])[0]
        body = "<p>You posted:</p><pre>%s</pre><p><a href=\"/app\">Back</a></p>" % html.escape(text)
        self.send_html(200, "Note received", body)

    def stream_events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            for n in range(1, EVENTS_MAX + 1):
                self.wfile.write(b"id: %d\ndata: tick %d\n\n" % (n, n))
                # Each event leaves at once; the front door passes event
                # streams on piece by piece as they arrive.
                self.wfile.flush()
                time.sleep(1)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client went away: the stream simply ends


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=8090)
    ap.add_argument("--host", default="127.0.0.1",
                    help="the front door reaches the application on loopback only")
    args = ap.parse_args()
    # A thread per connection: an open event stream must not keep other
    # clients, or the front door's health probe, waiting.
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print("app: listening on http://%s:%d/" % (args.host, args.port), file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
