#!/usr/bin/env python3
"""The unit's application behind the real front door, as its developers meet it.

Two stories:

- the guide: the commands of docs/application.md ("Try it on your
  machine"), which docs/contributing.md repeats, run as they stand, as an
  unprivileged user, from a copy of the source tree's layout: the example
  application (examples/app.py) behind the front door on port 8080. The
  guide's curl commands must get what the guide says, and the example
  must show each client its own address, answer HEAD, take its form and
  stream its events through the front door;
- a browser: a page of another site (127.0.0.2:8000) does
  fetch(url, {method: "PUT", headers: {"X-Custom": "1"}}) to the
  application through the front door on port 80. Without
  BRINDLET_APP_METHODS the preflight is refused and nothing reaches the
  application; with "PUT OPTIONS" the preflight reaches the application
  and the PUT follows.

Runs as root inside private network and mount namespaces (ctest starts
it under `unshare -n -m`); /tmp is a private tmpfs there, and the source
tree and binary are reached through binds under /mnt, so a checkout under
/tmp works too.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402  (WebDriver and process helpers)

NOBODY = "65534"
GUIDE_PORT = 8080
APP_PORT = 8090
OTHER_SITE = ("127.0.0.2", 8000)
UNIT_NAME = "app-unit"
KEEP = "/mnt"  # private to the test's mount namespace
CURL = ["curl", "-sS", "--max-time", "10"]

CORS_PAGE = """<!DOCTYPE html><html><head><title>waiting</title></head><body><script>
fetch("http://127.0.0.1/api/item?id=7", {method: "PUT", headers: {"X-Custom": "1"}, body: "new value"})
  .then(function (r) { return r.text().then(function (t) { document.title = "done " + r.status + " " + t; }); })
  .catch(function (e) { document.title = "failed " + e.name; });
</script></body></html>
"""


def log(msg):
    print("app_test: " + msg, flush=True)


def check(cond, msg):
    if not cond:
        raise bt.StoryFailed(msg)


def sh_blocks(text, after=None):
    """The ```sh blocks of a Markdown text (those after a heading, if given), as lists of lines."""
    if after is not None:
        at = text.find(after)
        check(at >= 0, "no heading %r" % after)
        text = text[at:]
    return [[ln for ln in b.split("\n") if ln.strip()] for b in re.findall(r"```sh\n(.*?)```", text, re.S)]


def curl(*args):
    r = subprocess.run(CURL + list(args), capture_output=True, timeout=20)
    check(r.returncode == 0, "curl %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def wait_listening(port, proc, what):
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if bt.port_open(port):
            return
        check(proc.poll() is None, "%s ended (status %s) before port %d listened" % (what, proc.returncode, port))
        time.sleep(0.05)
    raise bt.StoryFailed("%s: nothing listens on port %d" % (what, port))


def stop_group(proc):
    """Ends a process started in a session of its own, with everything it started."""
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, 9)
        except ProcessLookupError:
            pass
    if proc:
        proc.wait(timeout=10)
    # Its children are gone once their ports are free.
    end = time.monotonic() + 10
    while time.monotonic() < end and (bt.port_open(APP_PORT) or bt.port_open(GUIDE_PORT)):
        time.sleep(0.05)


# --- the guide ---------------------------------------------------------------

def story_guide(src, binary, work):
    guide = open(os.path.join(src, "docs", "application.md")).read()
    readme = open(os.path.join(src, "docs", "contributing.md")).read()
    blocks = sh_blocks(guide, "## Try it on your machine")
    check(len(blocks) >= 2, "the guide's try-it section lacks its two command blocks")
    start, checks = blocks[0], blocks[1]
    check(len(start) == 1, "the guide starts the example with one line, not %r" % start)
    command = start[0]
    readme_lines = [b[0] for b in sh_blocks(readme) if len(b) == 1 and "examples/app.py" in b[0]]
    check(readme_lines == [command], "docs/contributing.md's line %r differs from the guide's %r" % (readme_lines, command))

    # The source tree as a developer has it after the contributor build.
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "build"))
    os.symlink(os.path.join(src, "examples"), os.path.join(tree, "examples"))
    os.symlink(binary, os.path.join(tree, "build", "brindletd"))
    for d in (work, tree, os.path.join(tree, "build")):
        os.chmod(d, 0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLET_")}
    out = open(os.path.join(work, "guide.log"), "wb")
    log("as an ordinary user: " + command)
    proc = subprocess.Popen(["setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY, "--clear-groups",
                             "bash", "-c", command], cwd=tree, env=env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_listening(APP_PORT, proc, "the example application")
        wait_listening(GUIDE_PORT, proc, "the front door")

        expected = {"/": "Tarquell\n", "/healthz": "ok\n", "/app": "Your address: <b>127.0.0.1</b>"}
        for line in checks:
            argv = line.split()
            check(argv[0] == "curl" and len(argv) == 2, "not a plain curl line: %r" % line)
            path = argv[1].split(":%d" % GUIDE_PORT, 1)[1]
            got = curl(argv[1])
            log("%s -> %r" % (line, got[:60]))
            want = expected.pop(path)
            check(got == want if want.endswith("\n") else want in got, "%s gave %r" % (line, got[:300]))
        check(not expected, "the guide does not show %s" % sorted(expected))

        # Each client is shown its own address, whatever it claims.
        page = curl("--interface", "127.0.0.3", "-H", "X-Forwarded-For: 10.9.9.9", "-H", "X-Real-IP: 10.9.9.9",
                    "http://127.0.0.1:%d/app" % GUIDE_PORT)
        check("Your address: <b>127.0.0.3</b>" in page, "the page shows no 127.0.0.3: %r" % page[:400])
        head = curl("-I", "http://127.0.0.1:%d/app" % GUIDE_PORT)
        check(head.startswith("HTTP/1.1 200 OK") and "Content-Length:" in head, "HEAD /app: %r" % head)
        note = curl("--data-urlencode", "text=a <note>", "http://127.0.0.1:%d/note" % GUIDE_PORT)
        check("<pre>a &lt;note&gt;</pre>" in note, "the form's answer: %r" % note[:400])
        events = subprocess.run(CURL[:2] + ["-N", "--max-time", "3", "http://127.0.0.1:%d/events" % GUIDE_PORT],
                                capture_output=True, timeout=20).stdout.decode(errors="replace")
        check("data: tick 1\n" in events, "the event stream: %r" % events[:200])
        status = curl("http://127.0.0.1:%d/status" % GUIDE_PORT)
        check(">running</span>" in status, "the status page does not show the application running")
        log("guide: the example answers through the front door on port %d" % GUIDE_PORT)
    finally:
        stop_group(proc)
        out.close()


# --- the menu's application pages ---------------------------------------------

def story_menu(src, binary, work):
    """The unit's menu leads to the example's Firmware and Simulation pages
    and back, each page fit for a phone and clean under axe."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLET_")}
    app_log = open(os.path.join(work, "menu-app.log"), "wb")
    app = subprocess.Popen(["setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY, "--clear-groups",
                            sys.executable, os.path.join(src, "examples", "app.py")], env=env,
                           stdin=subprocess.DEVNULL, stdout=app_log, stderr=subprocess.STDOUT,
                           start_new_session=True)
    env.update({"BRINDLET_CONFIG_DIR": os.path.join(work, "menu-config"), "BRINDLET_UNIT_NAME": UNIT_NAME,
                "BRINDLET_IFACE": "lo", "BRINDLET_PLATE_DEV": os.path.join(work, "no-plate")})
    with open(os.path.join(work, "brindletd.stderr"), "ab") as err:
        daemon = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=err)
    try:
        wait_listening(APP_PORT, app, "the example application")
        wait_listening(80, daemon, "brindletd")
        bt.BASE = "http://127.0.0.1"
        bt.open_page("/status")
        bt.wait_for("the status page", lambda: bt.title() == "Unit Status")
        for name, title in (("Firmware", "Firmware"), ("Simulation", "Simulation")):
            log("menu: %s from the unit's own page" % name)
            bt.open_page("/status")
            bt.wait_for("the status page", lambda: bt.title() == "Unit Status")
            link = bt.must_find('nav a[href="%s"]' % ("/firmware" if name == "Firmware" else "/sim"))
            bt.sess("POST", "/element/%s/click" % link, {})
            bt.wait_for("the example's %s page" % name, lambda: bt.title() == title)
            check(bt.js("return document.documentElement.lang;") == "en", "%s has no lang" % name)
            check(bt.find('meta[name="viewport"]') is not None, "%s has no viewport line" % name)
            check("The unit's menu links here" in bt.text_of("main"), "%s says %r" % (name, bt.text_of("main")))
            bt.shots("app-" + name.lower())
            check(bt.js("return document.documentElement.scrollWidth;") <= bt.PHONE[0] + 1,
                  "%s is wider than a phone" % name)
            bt.sess("POST", "/element/%s/click" % bt.must_find('nav a[href="/status"]'), {})
            bt.wait_for("the way back to the status page", lambda: bt.title() == "Unit Status")
        log("menu: a path the example does not know still has the menu")
        bt.open_page("/no-such-page")
        bt.wait_for("the example's not-found page", lambda: bt.title() == "Not found")
        check(bt.find('nav a[href="/status"]') is not None, "the not-found page has no way back")
        bt.shots("app-not-found")
    finally:
        stop_group(app)
        daemon.kill()
        daemon.wait(timeout=10)
        app_log.close()


# --- the browser ----------------------------------------------------------------

class Recorder(BaseHTTPRequestHandler):
    """The application of the browser story: answers a CORS preflight and a PUT, noting both."""
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def note(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        Recorder.seen.append((self.command, self.path, dict(self.headers.items()), body))

    def answer(self, status, text, extra=()):
        data = text.encode()
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "http://%s:%d" % OTHER_SITE)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.note()
        self.answer(204, "", [("Access-Control-Allow-Methods", "PUT"),
                              ("Access-Control-Allow-Headers", "X-Custom")])

    def do_PUT(self):
        self.note()
        self.answer(200, "stored")

    def do_GET(self):
        self.answer(200 if self.path == "/healthz" else 404, "ok")


class Page(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        data = CORS_PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def fetch_from_other_site():
    bt.sess("POST", "/url", {"url": "http://%s:%d/cors.html" % OTHER_SITE})
    bt.wait_for("the fetch to end", lambda: bt.title() != "waiting")
    return bt.title()


def story_browser(binary, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLET_")}
    env.update({"BRINDLET_CONFIG_DIR": os.path.join(work, "config"), "BRINDLET_UNIT_NAME": UNIT_NAME,
                "BRINDLET_IFACE": "lo", "BRINDLET_PLATE_DEV": os.path.join(work, "no-plate")})
    daemon_log = os.path.join(work, "brindletd.stderr")
    for methods, want in ((None, "failed TypeError"), ("PUT OPTIONS", "done 200 stored")):
        Recorder.seen = []
        denv = dict(env)
        if methods:
            denv["BRINDLET_APP_METHODS"] = methods
        with open(daemon_log, "ab") as err:
            daemon = subprocess.Popen([binary], env=denv, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_listening(80, daemon, "brindletd")
            title = fetch_from_other_site()
            log("BRINDLET_APP_METHODS=%s: %s; the application saw %s"
                % (methods, title, [(m, p) for m, p, _, _ in Recorder.seen]))
            check(title == want, "the page's fetch ended %r, not %r" % (title, want))
            if not methods:
                check(Recorder.seen == [], "the application heard of a refused preflight")
                continue
            check([(m, p) for m, p, _, _ in Recorder.seen] == [("OPTIONS", "/api/item?id=7"),
                                                                 ("PUT", "/api/item?id=7")],
                  "the application saw %r" % [(m, p) for m, p, _, _ in Recorder.seen])
            pre, put = Recorder.seen[0][2], Recorder.seen[1][2]
            check(pre.get("Access-Control-Request-Method") == "PUT", "preflight: %r" % pre)
            check("x-custom" in pre.get("Access-Control-Request-Headers", "").lower(), "preflight: %r" % pre)
            check(pre.get("Origin") == "http://%s:%d" % OTHER_SITE, "preflight: %r" % pre)
            check(put.get("X-Custom") == "1" and Recorder.seen[1][3] == "new value", "PUT: %r" % (Recorder.seen[1],))
            check(put.get("X-Forwarded-For") == "127.0.0.1" and put.get("X-Forwarded-Host") == "127.0.0.1",
                  "PUT: %r" % put)
        finally:
            daemon.kill()
            daemon.wait(timeout=10)


def keep_outside_tmp(src, binary, shots):
    """The source tree, the binary and the screenshot folder bound under a
    private /mnt, so the fresh /tmp the guide's commands want does not
    hide a checkout (or a folder) that lies under /tmp. Their paths there."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", KEEP], check=True)
    os.makedirs(shots, exist_ok=True)
    pairs = ((src, os.path.join(KEEP, "src")), (os.path.dirname(binary), os.path.join(KEEP, "bin")),
             (shots, os.path.join(KEEP, "shots")))
    for what, where in pairs:
        os.mkdir(where)
        subprocess.run(["mount", "--bind", what, where], check=True)
    return pairs[0][1], os.path.join(pairs[1][1], os.path.basename(binary)), pairs[2][1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the brindletd executable")
    ap.add_argument("--src", required=True, help="the source tree (docs, README, examples)")
    ap.add_argument("--shots", default="/tmp/brindlet-shots", help="folder for the page screenshots")
    args = ap.parse_args()
    binary, src = os.path.abspath(args.bin), os.path.abspath(args.src)
    ok = False
    driver = None
    servers = []
    work = ""
    try:
        bt.prepare_namespace()
        src, binary, bt.g_shots = keep_outside_tmp(src, binary, os.path.abspath(args.shots))
        try:
            with open(bt.AXE_JS) as f:
                bt.g_axe = f.read()
        except OSError as e:
            raise bt.StoryFailed("axe-core is not installed (scripts/setup.sh --test): %s" % e)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
        work = tempfile.mkdtemp(prefix="brindlet-app-")

        story_guide(src, binary, work)

        port = bt.free_port()
        driver = subprocess.Popen([bt.CHROMEDRIVER, "--port=%d" % port], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bt.wait_port(port, driver, "chromedriver")
        bt.g_driver = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": bt.CHROMIUM,
            "args": ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + os.path.join(work, "profile")]}}}}
        bt.g_session = bt.wd("POST", "/session", caps, timeout=90)["sessionId"]
        story_menu(src, binary, work)

        for addr, handler in (((("127.0.0.1", APP_PORT)), Recorder), (OTHER_SITE, Page)):
            srv = ThreadingHTTPServer(addr, handler)
            srv.daemon_threads = True
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            servers.append(srv)
        story_browser(binary, work)
        ok = True
    except bt.StoryFailed as e:
        log("FAILED: %s" % e)
    except (OSError, subprocess.SubprocessError) as e:
        log("FAILED: cannot set up the test: %s" % e)
    finally:
        if bt.g_session:
            try:
                bt.wd("DELETE", "/session/" + bt.g_session, timeout=20)
            except (bt.StoryFailed, OSError):
                pass
        for srv in servers:
            srv.shutdown()
        bt.end_processes([driver])

    for name in ("guide.log", "menu-app.log", "brindletd.stderr"):
        path = os.path.join(work, name) if work else ""
        text = open(path, errors="replace").read() if path and os.path.exists(path) else ""
        if any(m in text for m in bt.SANITIZER_MARKS):
            log("FAILED: sanitizer report in %s" % name)
            ok = False
        if not ok and text:
            log("%s:\n%s" % (name, text))
    if work:
        shutil.rmtree(work, ignore_errors=True)
    log("PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
