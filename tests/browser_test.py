#!/usr/bin/env python3
"""A real browser walks through the network settings of the front door.

Headless Chromium, driven over the WebDriver protocol by chromedriver,
tells these stories: on a phone-sized window it logs in (once with a
wrong password), enables the DHCP router and finds the status page saying
the router waits for the next reboot; the status page refreshes in place
and a keyboard user keeps the focus and the place; a page of another site
(a second server on 127.0.0.2) posts save and reboot forms and nothing
happens; it logs out; a login lapses before Save and before Reboot now,
nothing changes and logging in again leads back to /network; a reboot
command that fails is shown as failed; a reboot whose unit comes back
with a new boot identity returns to /status saying how long it took; the
password is changed, the old one refused and the other login ended.
Each page is saved as a screenshot at 390x844 and 1280x800 (--shots,
outside the source tree) and checked at both sizes by axe-core (installed
by scripts/setup.sh --test): no violation of serious or critical impact.
Runs as root inside private network and mount namespaces (ctest starts
it under `unshare -n -m`), so port 80 and the loopback device are the
test's alone; the reboot goes to a stand-in systemctl.

Only the standard library: chromedriver speaks JSON over HTTP.
"""
import argparse
import base64
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
BASE = "http://127.0.0.1"
EVIL_BASE = "http://127.0.0.2:8000"   # another site: another address of the namespace
PASSWORD = "brindle 7&x+"        # a space, '&' and '+' make the browser encode it
WRONG_PASSWORD = "6093"          # the factory password must not open the page
UNIT_NAME = "browser-unit"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
SETTINGS_ENABLED = '{\n  "dhcp_server_enabled": true\n}'
SANITIZER_MARKS = ("Sanitizer", "runtime error:")
STEP_TIMEOUT = 20.0              # seconds for one page to show what we wait for
NEW_PASSWORD = "fresh pass 8"    # chosen on the first visit: a space, at least 8 characters
NEWER_PASSWORD = "newer pass 9"  # the change after it
FACTORY_PASSWORD = "6093"
CHOOSE_TITLE = "Choose this unit's password"
# axe-core as scripts/setup.sh --test installs it; BRINDLET_AXE_JS names another copy.
AXE_JS = os.environ.get("BRINDLET_AXE_JS") or "/opt/brindlet-npm/node_modules/axe-core/axe.min.js"
AXE_BAD = ("serious", "critical")
PR_SET_CHILD_SUBREAPER = 36

g_driver = ""                    # chromedriver base URL
g_session = ""                   # WebDriver session id
g_shots = ""                     # folder for screenshots
g_axe = ""                       # axe-core's source
g_axe_pages = []                 # pages axe looked at


class StoryFailed(Exception):
    pass


def log(msg):
    print("browser_test: " + msg, flush=True)


def check(cond, msg):
    if not cond:
        raise StoryFailed(msg)


# --- namespaces and processes -------------------------------------------

def prepare_namespace():
    # ctest gave us fresh namespaces; loopback starts down in a new one.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Nothing mounted by us or our children may leak back to the machine.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    # Chromium forks helpers that outlive their parents; adopt them so
    # they can be found and ended at the end.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def port_open(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(0.5)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, what, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if port_open(port):
            return
        if proc.poll() is not None:
            raise StoryFailed("%s exited with status %d before listening on port %d"
                              % (what, proc.returncode, port))
        time.sleep(0.05)
    raise StoryFailed("%s is not listening on port %d after %.0f s" % (what, port, timeout))


def descendants():
    """Pids whose parent chain leads to this process."""
    parent = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        parent[int(name)] = int(fields[1])
    mine = set()
    me = os.getpid()
    for pid in parent:
        p = pid
        while p in parent and p != me and p > 1:
            p = parent[p]
        if p == me and pid != me:
            mine.add(pid)
    return mine


def end_processes(procs):
    for proc in procs:
        if proc and proc.poll() is None:
            proc.kill()
    for proc in procs:
        if proc:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
    # Browser helpers that we adopted as their parents went away.
    for pid in descendants():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                if not descendants():
                    break
                time.sleep(0.05)
        except ChildProcessError:
            break


# --- WebDriver over HTTP --------------------------------------------------

def wd(method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(g_driver + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            reply = json.loads(r.read().decode() or "{}")
    except urllib.error.HTTPError as e:
        text = e.read().decode(errors="replace")
        try:
            v = json.loads(text).get("value", {})
            text = "%s: %s" % (v.get("error"), v.get("message", "").splitlines()[0:1])
        except (ValueError, AttributeError):
            pass
        raise StoryFailed("WebDriver %s %s failed: %s" % (method, path, text))
    return reply.get("value")


def sess(method, path, body=None):
    return wd(method, "/session/" + g_session + path, body)


def open_page(path):
    sess("POST", "/url", {"url": BASE + path})


def find(css):
    """Element id of the first match, or None."""
    try:
        found = sess("POST", "/elements", {"using": "css selector", "value": css})
    except StoryFailed:
        return None
    return found[0][ELEMENT_KEY] if found else None


def must_find(css):
    el = find(css)
    check(el is not None, "no element matches %r on %s" % (css, current_url()))
    return el


def current_url():
    return sess("GET", "/url")


def title():
    return sess("GET", "/title")


def text_of(css):
    el = find(css)
    return sess("GET", "/element/%s/text" % el) if el else ""


def wait_for(what, probe):
    """Polls probe() until it is true; the page loads asynchronously after a click."""
    end = time.monotonic() + STEP_TIMEOUT
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
        except StoryFailed as e:
            last = str(e)
        if last is True:
            return
        time.sleep(0.1)
    raise StoryFailed("waited %.0f s for %s; url %s, title %r, last %r"
                      % (STEP_TIMEOUT, what, current_url(), title(), last))


def screenshot(name):
    png = base64.b64decode(sess("GET", "/screenshot"))
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "screenshot %s is not a PNG" % name)
    path = os.path.join(g_shots, name + ".png")
    with open(path, "wb") as f:
        f.write(png)
    log("screenshot %s (%d bytes)" % (path, len(png)))


def submit_password(password):
    field = must_find('form[action="/network/login"] input[type="password"][name="password"]')
    sess("POST", "/element/%s/clear" % field, {})
    sess("POST", "/element/%s/value" % field, {"text": password})
    sess("POST", "/element/%s/click" % must_find('input[type="submit"][value="Login"]'), {})


def cookies():
    return sess("GET", "/cookie") or []


# --- the stories ------------------------------------------------------------

PHONE = (390, 844)
DESKTOP = (1280, 800)


def window(size):
    sess("POST", "/window/rect", {"width": size[0], "height": size[1]})


def shots(name):
    """The page at desktop and phone size, each looked at by axe; the
    window stays phone-sized."""
    window(DESKTOP)
    screenshot(name + "-1280x800")
    axe_check(name + " at 1280x800")
    window(PHONE)
    screenshot(name + "-390x844")
    axe_check(name + " at 390x844")


def axe_check(name):
    """Runs axe-core on the page; fails on a serious or critical violation."""
    if not js("return !!window.axe;"):
        js(g_axe + "\nreturn true;")
    found = sess("POST", "/execute/async", {"script": """
        var done = arguments[arguments.length - 1];
        axe.run(document, {resultTypes: ['violations']}).then(function (r) {
          done(r.violations.map(function (v) {
            return {id: v.id, impact: v.impact, help: v.help,
                    where: v.nodes.slice(0, 3).map(function (n) { return n.target.join(' '); })};
          }));
        }, function (e) { done('axe failed: ' + e); });""", "args": []})
    check(isinstance(found, list), "axe on %s: %r" % (name, found))
    bad = [v for v in found if v["impact"] in AXE_BAD]
    check(not bad, "axe on %s (%s): %s" % (name, current_url(), json.dumps(bad, indent=1)))
    g_axe_pages.append(name)
    if found:
        log("axe on %s: minor or moderate only: %s" % (name, ", ".join(v["id"] for v in found)))


def js(script, *args):
    return sess("POST", "/execute/sync", {"script": script, "args": list(args)})


def rect(css):
    return sess("GET", "/element/%s/rect" % must_find(css))


def check_phone_layout(controls):
    """Checks of the page as a phone shows it."""
    width = js("return window.innerWidth;")
    check(width <= PHONE[0] + 20, "the phone window is %r px wide inside" % width)
    check(js("return document.documentElement.lang;") == "en", "the page has no lang='en'")
    check(js("return document.documentElement.scrollWidth;") <= width + 1,
          "the page is wider than the phone: %r" % js("return document.documentElement.scrollWidth;"))
    font = js("return parseFloat(getComputedStyle(document.querySelector('main')).fontSize);")
    check(font >= 16, "body text is %r px on a phone" % font)
    nav, main = rect("nav"), rect("main")
    check(nav["y"] + nav["height"] <= main["y"] + 1,
          "the navigation is not above the content: nav %r, main %r" % (nav, main))
    for css in controls:
        r = rect(css)
        check(r["height"] >= 44, "%s is %r px tall" % (css, r["height"]))


def router_cell():
    found = sess("POST", "/elements", {"using": "xpath", "value": '//tr[th="DHCP router"]/td'})
    if not found:
        return "no DHCP router row"
    return sess("GET", "/element/%s/text" % found[0][ELEMENT_KEY])


def log_in(password=PASSWORD):
    """Opens /network and logs in unless the browser still is."""
    open_page("/network")
    wait_for("the login or settings form", lambda: find('form[action="/network/login"]') is not None
             or find('input[name="dhcp_server"]') is not None)
    if find('input[name="dhcp_server"]') is not None:
        return
    submit_password(password)
    wait_for("the settings form", lambda: find('input[name="dhcp_server"]') is not None)


def story_phone(config_dir):
    settings = os.path.join(config_dir, "netconfig.json")
    window(PHONE)

    log("phone: open /network, the login form")
    open_page("/network")
    wait_for("the login form", lambda: find('form[action="/network/login"]') is not None)
    check(title() == "Network Configuration", "login page title is %r" % title())
    check(find('input[name="dhcp_server"]') is None, "settings form shown without a login")
    label = js("var f = document.querySelector('input[type=password]');"
               "return f.labels.length ? f.labels[0].textContent : '';")
    check(label.strip() == "Password:", "the password field's label is %r" % label)
    check(js("return document.querySelector('input[type=password]').autocomplete;")
          == "current-password", "the password field does not ask for the current password")
    check_phone_layout(['input[type="password"]', 'input[type="submit"][value="Login"]'])
    shots("network-login")

    log("phone: a wrong password")
    submit_password(WRONG_PASSWORD)
    wait_for("the wrong-password page",
             lambda: title() == "Wrong password \u2014 Network Configuration")
    # Announced: the message is an alert, and the field the focus lands
    # in points at it.
    check("Wrong password." in text_of('[role="alert"]'),
          "no alert names the wrong password: %r" % text_of('[role="alert"]'))
    check(js("var a = document.activeElement; return a.id + ' ' + a.getAttribute('aria-describedby');")
          == "password login-msg", "the focused field does not point at the message")
    check(find('input[name="dhcp_server"]') is None, "settings form shown after a wrong password")
    check(not any(c["name"] == "net_tok" for c in cookies()),
          "a wrong password was given a login cookie")
    shots("network-wrong-password")

    log("phone: the right password")
    submit_password(PASSWORD)
    wait_for("the settings form", lambda: find('input[name="dhcp_server"]') is not None)
    check(current_url() == BASE + "/network",
          "after the login the browser is at %s, not /network" % current_url())
    box = must_find('form[action="/network/save"] input[type="checkbox"][name="dhcp_server"]')
    check(sess("GET", "/element/%s/selected" % box) is False,
          "the DHCP router box is ticked on a fresh unit")
    toks = [c for c in cookies() if c["name"] == "net_tok"]
    check(len(toks) == 1, "the browser holds %d net_tok cookies: %r" % (len(toks), cookies()))
    tok = toks[0]
    check(tok.get("path") == "/network", "net_tok path is %r" % tok.get("path"))
    check(tok.get("httpOnly") is True, "net_tok is not HttpOnly: %r" % tok)
    check(tok.get("sameSite") == "Strict", "net_tok is not SameSite=Strict: %r" % tok)
    check(re.fullmatch(r"[0-9a-f]{32}", tok.get("value", "")) is not None,
          "net_tok value %r is not 32 lower-case hex digits" % tok.get("value"))
    check("expiry" not in tok, "net_tok carries an expiry: %r" % tok)
    seen = js("return document.cookie;")
    check("net_tok" not in seen, "page script can read the login cookie: %r" % seen)
    check("factory password" not in text_of("main"), "an own password called the factory one")
    ok_button = 'input[type="submit"][value="Save"]'
    reboot_button = 'form[action="/network/reboot"] button'
    check(text_of(reboot_button) == "Reboot now", "the reboot button reads %r" % text_of(reboot_button))
    check_phone_layout([ok_button, reboot_button, 'form[action="/network/save"] label',
                        'form[action="/network/logout"] button'])
    ok, reboot = rect(ok_button), rect(reboot_button)
    gap = reboot["y"] - (ok["y"] + ok["height"])
    check(gap >= 32, "Save and Reboot now are %r px apart" % gap)
    warn, box_label = rect("#router-warning"), rect('form[action="/network/save"] label')
    check(warn["y"] + warn["height"] <= box_label["y"],
          "the router warning is not above the switch: %r %r" % (warn, box_label))
    # The first Tab reaches the skip link, which leads past the menu.
    js("document.activeElement.blur(); window.scrollTo(0, 0);")
    sess("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
        {"type": "keyDown", "value": "\ue004"}, {"type": "keyUp", "value": "\ue004"}]}]})
    check(js("return document.activeElement.textContent;") == "Skip to content",
          "the first Tab lands on %r" % js("return document.activeElement.outerHTML;"))
    press_key("\ue007")
    wait_for("the focus past the menu", lambda: js("return document.activeElement.id;") == "main")
    shots("network-settings")

    log("phone: tick dhcp_server and save")
    box = must_find('input[name="dhcp_server"]')
    sess("POST", "/element/%s/click" % must_find('form[action="/network/save"] label'), {})
    check(sess("GET", "/element/%s/selected" % box) is True, "tapping the label did not tick")
    sess("POST", "/element/%s/click" % must_find(ok_button), {})
    wait_for("the saved page", lambda: "Saved." in text_of("main"))
    check(title() == "Saved \u2014 Network Configuration", "the saved page is titled %r" % title())
    saved = text_of("main")
    check("Saved. The DHCP router will be ENABLED after the next reboot." in saved,
          "saved page says %r" % saved)
    check(find('form[action="/network/reboot"] button') is not None,
          "the saved page offers no reboot")
    back, now = rect("main form a"), rect('form[action="/network/reboot"] button')
    check(abs(back["y"] + back["height"] / 2 - (now["y"] + now["height"] / 2)) < 12,
          "Back and Reboot now are not side by side: %r %r" % (back, now))
    shots("network-saved")
    with open(settings, "rb") as f:
        data = f.read()
    check(data == SETTINGS_ENABLED.encode(),
          "netconfig.json holds %d bytes %r, not the 33-byte enabled text" % (len(data), data))

    log("phone: /status says the router waits for the next reboot")
    open_page("/status")
    wait_for("the status page", lambda: title() == "Unit Status")
    cell = router_cell()
    check(cell == "ENABLED \u2014 takes effect after the next reboot",
          "the DHCP router row reads %r" % cell)
    check(text_of("nav h1") == UNIT_NAME, "the sidebar names %r" % text_of("nav h1"))
    check(text_of("nav a.active") == "Status", "the marked entry is %r" % text_of("nav a.active"))
    check(not any(c["name"] == "net_tok" for c in cookies()),
          "net_tok is visible on /status: %r" % cookies())
    check_phone_layout([])
    shots("status")
    story_status_keeps_place()

    log("phone: back on /network the box stays ticked and the change is pending")
    open_page("/network")
    wait_for("the settings form again", lambda: find('input[name="dhcp_server"]') is not None)
    check(sess("GET", "/element/%s/selected" % must_find('input[name="dhcp_server"]')) is True,
          "the settings form does not show the saved setting")
    check("ENABLED \u2014 takes effect after the next reboot" in text_of("main"),
          "the network page does not name the pending change")
    shots("network-enabled")


EVIL_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Prize</title></head>
<body><h1>You won</h1>
<iframe name="a"></iframe><iframe name="b"></iframe>
<form id="save" method="post" action="http://127.0.0.1/network/save" target="a">
<input type="hidden" name="x" value="1"></form>
<form id="reboot" method="post" action="http://127.0.0.1/network/reboot" target="b"></form>
<script>
document.getElementById('save').submit();
document.getElementById('reboot').submit();
document.title = 'sent';
</script></body></html>
"""


def press_key(key):
    sess("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})


def tab_to(element_id, limit=15):
    """Presses Tab until the element with element_id has the focus."""
    for _ in range(limit):
        press_key("\ue004")
        if js("return document.activeElement.id;") == element_id:
            return
    raise StoryFailed("%d Tabs did not reach #%s" % (limit, element_id))


def story_status_keeps_place():
    log("status: the interface box wraps on a phone and scrolls by keyboard on a desktop")
    box = "#ifaces"
    check(js("var b = document.querySelector('#ifaces'); return b.scrollWidth <= b.clientWidth + 1;"),
          "the interface box is cut on a phone")
    check("10.77.0.40/32" in text_of(box), "the interface box misses addresses: %r" % text_of(box))
    window(DESKTOP)
    check(js("var b = document.querySelector('#ifaces'); return b.scrollWidth > b.clientWidth;"),
          "the long address line does not overflow on a desktop")
    js("document.activeElement.blur(); window.scrollTo(0, 0);")
    tab_to("ifaces")
    for _ in range(8):
        press_key("\ue014")       # arrow right
    wait_for("the box to scroll by keyboard",
             lambda: js("return document.querySelector('#ifaces').scrollLeft;") > 0)
    time.sleep(1)                # smooth scrolling comes to rest

    log("status: the refresh replaces the content in place and keeps focus and scroll")
    for size in (DESKTOP, PHONE):
        window(size)
        if size == PHONE:
            js("window.scrollTo(0, 120);")
        js("window.kept = 'yes'; document.querySelector('main table').dataset.old = '1';")
        y = js("return window.scrollY;")
        left = js("return document.querySelector('#ifaces').scrollLeft;")
        wait_for("a refresh in place", lambda: js(
            "var t = document.querySelector('main table'); return !!t && !t.dataset.old;"))
        check(js("return window.kept;") == "yes", "the page was reloaded, not refreshed in place")
        check(js("return document.activeElement.id;") == "ifaces",
              "the focus moved to %r" % js("return document.activeElement.outerHTML.slice(0, 80);"))
        check(abs(js("return window.scrollY;") - y) <= 1, "the page scrolled from %r to %r"
              % (y, js("return window.scrollY;")))
        check(abs(js("return document.querySelector('#ifaces').scrollLeft;") - left) <= 1,
              "the box lost its scroll position: %r, was %r at %r"
              % (js("return document.querySelector('#ifaces').scrollLeft;"), left, size))
        check(size == PHONE or left > 0, "the box was not scrolled before the refresh")

    log("status: no refresh while a control has the focus")
    js("document.querySelector('main table').dataset.old = '1';"
       "document.querySelector('nav a[href=\"/network\"]').focus();")
    time.sleep(12)
    check(js("return document.querySelector('main table').dataset.old;") == "1",
          "the content changed under a focused control")
    check(js("return document.activeElement.getAttribute('href');") == "/network",
          "the focus left the menu entry")
    js("document.activeElement.blur();")


EVIL_TOP_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Prize</title></head>
<body><form id="save" method="post" action="http://127.0.0.1/network/save">
<input type="hidden" name="dhcp_server" value="1"></form>
<script>document.getElementById('save').submit();</script></body></html>
"""


def story_cross_site(config_dir, record):
    settings = os.path.join(config_dir, "netconfig.json")
    log("another site's page posts save and reboot while the user is logged in")
    open_page("/network")
    wait_for("the settings form", lambda: find('input[name="dhcp_server"]') is not None)
    sess("POST", "/url", {"url": EVIL_BASE + "/evil.html"})
    wait_for("the other site's page to send its forms", lambda: title() == "sent")
    time.sleep(3)                # past the daemon's reboot delay
    with open(settings, "rb") as f:
        data = f.read()
    check(data == SETTINGS_ENABLED.encode(), "the other site changed the setting: %r" % data)
    check(not os.path.exists(record), "the other site rebooted the unit")
    screenshot("cross-site")
    log("another site's page sends the browser itself to the save route")
    sess("POST", "/url", {"url": EVIL_BASE + "/evil-top.html"})
    wait_for("the refusal", lambda: title() == "Refused \u2014 Network Configuration")
    check("Nothing was changed." in text_of('[role="alert"]'), "the refusal is not announced")
    shots("cross-site-refused")


def story_logout():
    log("log out")
    open_page("/network")
    wait_for("the settings form", lambda: find('input[name="dhcp_server"]') is not None)
    sess("POST", "/element/%s/click" % must_find('form[action="/network/logout"] button'), {})
    wait_for("the login form after logging out",
             lambda: find('form[action="/network/login"]') is not None)
    check(text_of('[role="status"]') == "You are logged out.", "the page says %r" % text_of("main"))
    check(not any(c["name"] == "net_tok" for c in cookies()),
          "the login cookie stayed after logging out: %r" % cookies())
    shots("network-logged-out")


def set_skew(skew_file, seconds):
    with open(skew_file, "w") as f:
        f.write("%d\n" % seconds)


def story_lapsed_login(config_dir, record, skew_file):
    settings = os.path.join(config_dir, "netconfig.json")
    with open(settings, "rb") as f:
        before = f.read()
    lapse = 0
    for what, button, said in (
            ("save", 'input[type="submit"][value="Save"]', "The setting was not saved."),
            ("reboot", 'form[action="/network/reboot"] button', "The unit was not rebooted.")):
        log("lapsed login: press %s half an hour after the page was opened" % what)
        log_in()
        sess("POST", "/element/%s/click" % must_find('form[action="/network/save"] label'), {})
        lapse += 1801
        set_skew(skew_file, lapse)
        sess("POST", "/element/%s/click" % must_find(button), {})
        if what == "reboot":
            wait_for("the reboot question", lambda: sess("GET", "/alert/text") == "Reboot the unit now?")
            sess("POST", "/alert/accept", {})
        wait_for("the login-required page",
                 lambda: title() == "Login required \u2014 Network Configuration")
        alert = text_of('[role="alert"]')
        check("nothing was changed" in alert and said in alert,
              "the login-required page says %r" % alert)
        check(find('form[action="/network/login"] input[type="password"]') is not None,
              "no way to log in again")
        check(js("return document.activeElement.getAttribute('aria-describedby');") == "login-msg",
              "the focused field does not point at the message")
        check_phone_layout(['input[type="password"]', 'input[type="submit"][value="Login"]'])
        shots("login-required-" + what)
        time.sleep(2)            # past the daemon's reboot delay
        with open(settings, "rb") as f:
            check(f.read() == before, "the lapsed %s changed the setting" % what)
        check(not os.path.exists(record), "the lapsed reboot asked for a reboot")
        submit_password(PASSWORD)
        wait_for("the settings form again", lambda: find('input[name="dhcp_server"]') is not None)
        check(current_url() == BASE + "/network", "after logging in again the browser is at %s"
              % current_url())
        check(sess("GET", "/element/%s/selected" % must_find('input[name="dhcp_server"]')) is True,
              "the settings page does not show the setting as it was")


def press_reboot():
    sess("POST", "/element/%s/click" % must_find('form[action="/network/reboot"] button'), {})
    wait_for("the reboot question", lambda: sess("GET", "/alert/text") == "Reboot the unit now?")
    sess("POST", "/alert/accept", {})


def story_failed_reboot(fake_systemctl, record):
    log("a reboot command that fails is shown as failed")
    with open(fake_systemctl, "w") as f:
        f.write('#!/bin/sh\necho "$*" >> %s\nexit 1\n' % record)
    log_in()
    press_reboot()
    wait_for("the restarting page", lambda: title() == "Restarting\u2026")
    check("rebooting now" not in text_of("main"), "the page claims a reboot not yet accepted")
    wait_for("the failure", lambda: title() == "Reboot failed \u2014 Network Configuration")
    alert = text_of('[role="alert"]')
    check("The unit did not restart: the reboot command failed" in alert,
          "the failure page says %r" % alert)
    check(find('form[action="/network/reboot"] button') is not None, "no way to try again")
    shots("reboot-failed")
    with open(record) as f:
        check(f.read() == "reboot\n", "systemctl was not asked once")
    os.unlink(record)
    with open(fake_systemctl, "w") as f:
        f.write('#!/bin/sh\necho "$*" >> %s\n' % record)


def story_reboot(restart, record):
    log("reboot: press Reboot now, land on the rebooting page")
    log_in()
    press_reboot()
    wait_for("the restarting page", lambda: title() == "Restarting\u2026")
    check("rebooting now" not in text_of("main"), "the page claims a reboot not yet accepted")
    log("reboot: once the command is accepted the page says the unit is rebooting")
    wait_for("the rebooting page", lambda: title() == "Rebooting")
    check("The unit is rebooting now." in text_of("#reboot-claim"), "the page says %r" % text_of("main"))
    check(current_url() == BASE + "/network/rebooting",
          "the rebooting page is at %s" % current_url())
    check(find("main a[href='/status']") is not None, "no plain link to the status page")
    shots("rebooting")
    sess("POST", "/refresh", {})
    wait_for("the rebooting page after a reload", lambda: title() == "Rebooting")
    time.sleep(2.5)              # past the daemon's reboot delay
    with open(record) as f:
        asked = f.read()
    check(asked == "reboot\n", "systemctl was asked %r" % asked)
    time.sleep(3.5)              # a poll answered by the same boot moves nothing
    check(title() == "Rebooting", "the page left while the unit had not restarted")

    log("reboot: the unit comes back with a new boot and the page moves on to /status")
    restart(new_boot=True)
    wait_for("the status page after the restart",
             lambda: current_url().startswith(BASE + "/status?restarted="))
    wait_for("the status page title", lambda: title() == "Unit Status")
    took = int(current_url().rsplit("=", 1)[1])
    check(4 <= took <= 60, "the restart is said to have taken %d s" % took)
    note = text_of('[role="status"]')
    check(re.search(r"The unit restarted: it was back %d seconds after" % took, note) is not None,
          "the status page says %r" % note)
    shots("status-after-reboot")


def other_login(password):
    """A login made outside the browser: the net_tok cookie text, or ''."""
    req = urllib.request.Request(BASE + "/network/login", method="POST",
                                 data=urllib.parse.urlencode({"password": password}).encode())

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None
    try:
        urllib.request.build_opener(NoRedirect).open(req, timeout=10)
        return ""
    except urllib.error.HTTPError as e:
        cookie = e.headers.get("Set-Cookie", "")
        return cookie.split(";")[0] if e.code == 303 else ""


def other_sees_settings(cookie):
    req = urllib.request.Request(BASE + "/network", headers={"Cookie": cookie})
    with urllib.request.urlopen(req, timeout=10) as r:
        return 'name="dhcp_server"' in r.read().decode()


def fill_password_form(values):
    for name, value in zip(("current", "new", "again"), values):
        field = must_find('form[action="/network/password"] input[name="%s"]' % name)
        sess("POST", "/element/%s/clear" % field, {})
        sess("POST", "/element/%s/value" % field, {"text": value})


def field_value(name):
    return js('return document.querySelector(\'form[action="/network/password"] input[name="%s"]\').value;'
              % name)


def fill_choose_form(values):
    for name, value in zip(("new", "again"), values):
        field = must_find('form[action="/network/password"] input[name="%s"]' % name)
        sess("POST", "/element/%s/clear" % field, {})
        sess("POST", "/element/%s/value" % field, {"text": value})


def press_save_password():
    sess("POST", "/element/%s/click" % must_find('input[type="submit"][value="Save password"]'), {})


def first_visit(factory, password, look=None):
    """A unit's first visit: the factory password opens only the page to
    choose the unit's own (look, when given, is called there); the choice
    lands on the settings, logged in."""
    open_page("/network")
    wait_for("the login form", lambda: find('form[action="/network/login"]') is not None)
    submit_password(factory)
    wait_for("the choose page", lambda: title() == CHOOSE_TITLE)
    check(find('input[name="dhcp_server"]') is None, "the factory login sees the settings")
    if look:
        look()
    fill_choose_form((password, password))
    press_save_password()
    wait_for("the settings after the choice", lambda: find('input[name="dhcp_server"]') is not None)


def story_first_visit(config_dir, record):
    log("first visit: the factory password opens only the form to choose the unit's own")
    open_page("/network")
    wait_for("the login form", lambda: find('form[action="/network/login"]') is not None)
    submit_password(FACTORY_PASSWORD)
    wait_for("the choose page", lambda: title() == CHOOSE_TITLE)
    check(current_url() == BASE + "/network", "after the factory login the browser is at %s" % current_url())
    check(text_of("main h2") == CHOOSE_TITLE, "the heading reads %r" % text_of("main h2"))
    main = text_of("main")
    check("Every unit leaves the factory with the same password" in main, "no reason on the page: %r" % main)
    check("at least 8 characters long and must not be the factory password" in " ".join(main.split()),
          "no rules on the page: %r" % main)
    for css in ('input[name="dhcp_server"]', 'input[name="current"]', 'form[action="/network/reboot"]'):
        check(find(css) is None, "the choose page holds %s" % css)
    check(js("return document.activeElement.id;") == "pw-new", "the focus is not in the new password")
    check_phone_layout(['form[action="/network/password"] input[name="new"]',
                        'form[action="/network/password"] input[name="again"]',
                        'input[type="submit"][value="Save password"]', 'form[action="/network/logout"] button'])
    shots("choose-password")

    log("first visit: any other action of that login is refused with the same form")
    settings = os.path.join(config_dir, "netconfig.json")
    with open(settings) as f:
        saved = f.read()
    got = sess("POST", "/execute/async", {"script": """
        var done = arguments[arguments.length - 1];
        fetch('/network/save', {method: 'POST', body: new URLSearchParams({dhcp_server: 'on'})})
          .then(function (r) { return r.text().then(function (t) { done([r.status, t]); }); },
                function (e) { done([0, String(e)]); });""", "args": []})
    check(got[0] == 403 and "choose this unit's password first" in got[1] and 'action="/network/password"' in got[1],
          "a save with the factory login got %r" % (got[:1],))
    with open(settings) as f:
        check(f.read() == saved, "the factory login saved the setting")
    other = other_login(FACTORY_PASSWORD)
    check(other and not other_sees_settings(other), "another factory login sees the settings")

    log("first visit: the browser stops differing or short passwords; the form stays filled")
    for typed in ((NEW_PASSWORD, NEW_PASSWORD + "x"), ("short", "short")):
        fill_choose_form(typed)
        press_save_password()
        time.sleep(0.5)
        check(title() == CHOOSE_TITLE and current_url() == BASE + "/network", "the form was sent with %r" % (typed,))
        check([field_value(n) for n in ("new", "again")] == list(typed), "the form lost its text")

    log("first visit: the factory password itself is refused by the unit, in words above the form")
    js("document.querySelectorAll('form[action=\"/network/password\"] input').forEach(function (i) {"
       " i.removeAttribute('minlength'); });")
    fill_choose_form((FACTORY_PASSWORD, FACTORY_PASSWORD))
    press_save_password()
    wait_for("the refusal", lambda: "factory password, which every unit shares" in text_of("main"))
    check("the new password is the factory password" in text_of('[role="alert"]'),
          "the reason is not announced: %r" % text_of('[role="alert"]'))
    check(title() == CHOOSE_TITLE, "the refusal's page is %r" % title())
    check(all(field_value(n) == "" for n in ("new", "again")), "a password was written back")
    check(not os.path.exists(os.path.join(config_dir, "netpassword")), "a refused choice wrote the file")
    shots("choose-password-refused")

    log("first visit: the chosen password lands on the settings page, logged in")
    fill_choose_form((NEW_PASSWORD, NEW_PASSWORD))
    press_save_password()
    wait_for("the changed page", lambda: title() == "Password changed \u2014 Network Configuration")
    check(current_url() == BASE + "/network?password=changed", "the choice ended on %s" % current_url())
    check(find('input[name="dhcp_server"]') is not None, "no settings form after the choice")
    check("The password was changed." in text_of('[role="status"]'), "the page says %r" % text_of("main"))
    shots("password-chosen")
    mode = os.stat(os.path.join(config_dir, "netpassword")).st_mode & 0o777
    check(mode == 0o600, "the password file has mode %o" % mode)
    check(not other_sees_settings(other) and other_login(FACTORY_PASSWORD) == "",
          "the factory password or its other login still works")


def story_password(config_dir):
    log("password: the unit's own password is changed on the page")
    open_page("/network")
    wait_for("the settings form", lambda: find('input[name="dhcp_server"]') is not None)
    check("factory password" not in text_of("main"), "an own password called the factory one")
    other = other_login(NEW_PASSWORD)
    check(other and other_sees_settings(other), "the other login does not work")
    chosen = os.stat(os.path.join(config_dir, "netpassword")).st_mtime_ns

    log("password: a wrong current password is refused above the form, nothing written back")
    fill_password_form(("wrong-one", NEWER_PASSWORD, NEWER_PASSWORD))
    sess("POST", "/element/%s/click" % must_find('input[type="submit"][value="Change password"]'), {})
    wait_for("the refusal", lambda: title() == "Wrong password \u2014 Network Configuration")
    check("the current password is wrong" in text_of('#password-msg[role="alert"]'), "no reason above the form")
    check(js("var r = document.getElementById('password-msg').getBoundingClientRect();"
             " return r.top >= 0 && r.bottom <= window.innerHeight;"), "the reason is off the screen")
    check(all(field_value(n) == "" for n in ("current", "new", "again")), "a password was written back")
    shots("password-wrong-current")

    log("password: the browser itself stops differing or short new passwords; the form stays filled")
    for typed in ((NEW_PASSWORD, NEWER_PASSWORD, NEWER_PASSWORD + "x"), (NEW_PASSWORD, "short", "short")):
        fill_password_form(typed)
        url = current_url()
        sess("POST", "/element/%s/click" % must_find('input[type="submit"][value="Change password"]'), {})
        time.sleep(0.5)
        check(current_url() == url and title() == "Wrong password \u2014 Network Configuration",
              "the form was sent with %r" % (typed,))
        check([field_value(n) for n in ("current", "new", "again")] == list(typed), "the form lost its text")
        check(not js("return document.querySelector('form[action=\"/network/password\"]').checkValidity();"),
              "the form says %r is valid" % (typed,))
    check(os.stat(os.path.join(config_dir, "netpassword")).st_mtime_ns == chosen, "a refused change wrote the file")

    open_page("/network")
    wait_for("the settings form", lambda: find('input[name="dhcp_server"]') is not None)
    fill_password_form((NEW_PASSWORD, NEWER_PASSWORD, NEWER_PASSWORD))
    check_phone_layout(['form[action="/network/password"] input[name="new"]',
                        'input[type="submit"][value="Change password"]'])
    shots("network-password-form")
    sess("POST", "/element/%s/click" % must_find('input[type="submit"][value="Change password"]'), {})
    wait_for("the changed page", lambda: title() == "Password changed \u2014 Network Configuration")
    check(current_url() == BASE + "/network?password=changed", "the change ended on %s" % current_url())
    shots("password-changed")
    mode = os.stat(os.path.join(config_dir, "netpassword")).st_mode & 0o777
    check(mode == 0o600, "the password file has mode %o" % mode)
    log("password: Reload shows the change again and sends nothing")
    written = os.stat(os.path.join(config_dir, "netpassword")).st_mtime_ns
    sess("POST", "/refresh", {})
    wait_for("the changed page after a reload",
             lambda: title() == "Password changed \u2014 Network Configuration")
    check("The password was changed." in text_of('[role="status"]'), "the reload says %r" % text_of("main"))
    check(os.stat(os.path.join(config_dir, "netpassword")).st_mtime_ns == written, "the reload wrote again")
    shots("password-changed-reloaded")
    check(not other_sees_settings(other), "the other login was not ended")
    open_page("/network")
    wait_for("the settings form, still logged in",
             lambda: find('input[name="dhcp_server"]') is not None)

    log("password: the old one is refused, the new one opens the page")
    sess("POST", "/element/%s/click" % must_find('form[action="/network/logout"] button'), {})
    wait_for("the login form", lambda: find('form[action="/network/login"]') is not None)
    submit_password(NEW_PASSWORD)
    wait_for("the wrong-password page", lambda: title() == "Wrong password \u2014 Network Configuration")
    check(other_login(NEW_PASSWORD) == "", "the old password still logs in")
    submit_password(NEWER_PASSWORD)
    wait_for("the settings form", lambda: find('input[name="dhcp_server"]') is not None)


def story_too_many(skew_file, skew):
    log("too many wrong passwords: the wait is announced in its own page")
    sess("POST", "/element/%s/click" % must_find('form[action="/network/logout"] button'), {})
    wait_for("the login form", lambda: find('form[action="/network/login"]') is not None)
    for _ in range(5):
        other_login("wrong one")
    # The clock steps back a minute, so the one-second wait outlasts the typing.
    set_skew(skew_file, skew - 60)
    submit_password("wrong again")
    wait_for("the wait page", lambda: title() == "Too many tries \u2014 Network Configuration")
    alert = text_of('[role="alert"]')
    check(re.search(r"Try again in \d+ seconds\.", alert) is not None, "the wait page says %r" % alert)
    shots("too-many-tries")
    set_skew(skew_file, skew)


def story_gateway_pages(bad_app):
    log("the application's faults: the pages link the platform's own pages")
    open_page("/firmware")
    wait_for("the application-down page", lambda: title() == "Application Not Running")
    check(find("main a[href='/status']") is not None and find("main a[href='/network']") is not None,
          "the application-down page does not link /status and /network")
    shots("app-down")
    with bad_app():
        open_page("/firmware")
        wait_for("the bad-gateway page", lambda: title() == "Bad Gateway")
        check(find("main a[href='/status']") is not None, "the bad-gateway page has no link")
        shots("bad-gateway")


class BadApp:
    """An application on 127.0.0.1:8090 whose answers cannot be passed on."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 8090))
        self.sock.listen(16)
        self.done = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return self

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.done:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            try:
                c.settimeout(2)
                c.recv(65536)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\nhello")
            except OSError:
                pass
            c.close()

    def __exit__(self, *exc):
        self.done = True
        self.thread.join(5)
        self.sock.close()


def main():
    global g_driver, g_session, g_shots, g_axe
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the brindletd executable")
    ap.add_argument("--shots", default="/tmp/brindlet-shots",
                    help="folder for the page screenshots")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folders")
    args = ap.parse_args()
    g_shots = args.shots
    os.makedirs(g_shots, exist_ok=True)

    work = tempfile.mkdtemp(prefix="brindlet-browser-")
    config_dir = os.path.join(work, "config")
    profile = os.path.join(work, "profile")
    os.makedirs(profile)
    daemon_log = os.path.join(work, "brindletd.stderr")
    driver_log = os.path.join(work, "chromedriver.log")
    daemon = driver = evil = None
    ok = False
    record = os.path.join(work, "systemctl.log")
    fake_bin = os.path.join(work, "bin")
    evil_dir = os.path.join(work, "evil")
    skew_file = os.path.join(work, "skew")
    boot_file = os.path.join(work, "boot_id")
    try:
        prepare_namespace()
        try:
            with open(AXE_JS) as f:
                g_axe = f.read()
        except OSError as e:
            raise StoryFailed("axe-core is not installed (scripts/setup.sh --test): %s" % e)
        # A long line of addresses, so the interface box has to wrap or scroll.
        for i in range(1, 41):
            subprocess.run(["ip", "addr", "add", "10.77.0.%d/32" % i, "dev", "lo"], check=True)
        set_skew(skew_file, 0)
        with open(boot_file, "w") as f:
            f.write("6a0c3b3e-1111-4c6e-9d2a-000000000001\n")

        # The reboot is asked of a stand-in that only notes it.
        os.makedirs(fake_bin)
        with open(os.path.join(fake_bin, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\n' % record)
        os.chmod(os.path.join(fake_bin, "systemctl"), 0o755)
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("BRINDLET_"):
                del env[k]
        env.update({
            "PATH": fake_bin + ":" + env.get("PATH", "/usr/bin:/bin"),
            "BRINDLET_ROLE": "frontdoor",
            "BRINDLET_CONFIG_DIR": config_dir,
            "BRINDLET_UNIT_NAME": UNIT_NAME,
            "BRINDLET_IFACE": "lo",
            # No plate here: never touch a real I2C bus of the machine.
            "BRINDLET_PLATE_DEV": os.path.join(work, "no-plate"),
        })
        env["BRINDLET_NET_PASSWORD"] = PASSWORD
        # Half an hour passes without waiting, and a reboot is a new boot identity.
        env["BRINDLET_TEST_CLOCK_SKEW_FILE"] = skew_file
        env["BRINDLET_TEST_BOOT_ID_FILE"] = boot_file

        def start_daemon():
            with open(daemon_log, "ab") as err:
                proc = subprocess.Popen([args.bin], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err)
            wait_port(80, proc, "brindletd")
            log("brindletd listens on port 80 (pid %d)" % proc.pid)
            return proc

        daemon = start_daemon()

        def restart(new_boot=False):
            nonlocal daemon
            daemon.kill()
            daemon.wait(timeout=10)
            time.sleep(4)        # down for a while, as over a real reboot
            if new_boot:
                with open(boot_file, "w") as f:
                    f.write("6a0c3b3e-1111-4c6e-9d2a-000000000002\n")
            daemon = start_daemon()

        os.makedirs(evil_dir)
        with open(os.path.join(evil_dir, "evil.html"), "w") as f:
            f.write(EVIL_PAGE)
        with open(os.path.join(evil_dir, "evil-top.html"), "w") as f:
            f.write(EVIL_TOP_PAGE)
        evil = subprocess.Popen([sys.executable, "-m", "http.server", "8000", "--bind",
                                 "127.0.0.2", "--directory", evil_dir],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.2", 8000), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)

        port = free_port()
        with open(driver_log, "wb") as dl:
            driver = subprocess.Popen([CHROMEDRIVER, "--port=%d" % port],
                                      stdin=subprocess.DEVNULL, stdout=dl,
                                      stderr=subprocess.STDOUT)
        wait_port(port, driver, "chromedriver")
        g_driver = "http://127.0.0.1:%d" % port

        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "pageLoadStrategy": "normal",
            "goog:chromeOptions": {
                "binary": CHROMIUM,
                "args": ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--window-size=1100,800",
                         "--user-data-dir=" + profile],
            },
        }}}
        created = wd("POST", "/session", caps, timeout=90)
        g_session = created["sessionId"]
        log("browser %s %s" % (created["capabilities"].get("browserName"),
                               created["capabilities"].get("browserVersion")))

        story_phone(config_dir)
        story_cross_site(config_dir, record)
        story_logout()
        story_lapsed_login(config_dir, record, skew_file)
        story_failed_reboot(os.path.join(fake_bin, "systemctl"), record)
        story_reboot(restart, record)
        story_gateway_pages(BadApp)
        # The page chooses and changes the password only while the service sets none.
        del env["BRINDLET_NET_PASSWORD"]
        restart()
        story_first_visit(config_dir, record)
        story_password(config_dir)
        story_too_many(skew_file, 1801 * 2)
        log("axe-core found nothing serious on %d page views" % len(g_axe_pages))
        ok = True
    except StoryFailed as e:
        log("FAILED: %s" % e)
    except (OSError, subprocess.CalledProcessError) as e:
        log("FAILED: cannot set up the test: %s" % e)
    finally:
        if g_session:
            try:
                wd("DELETE", "/session/" + g_session, timeout=20)
            except (StoryFailed, OSError):
                pass
        end_processes([driver, daemon, evil])

    try:
        with open(daemon_log, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        text = ""
    marks = [m for m in SANITIZER_MARKS if m in text]
    if marks:
        log("FAILED: sanitizer report in the daemon's stderr (%s)" % ", ".join(marks))
        ok = False
    if not ok:
        log("brindletd stderr:\n" + text)
        try:
            with open(driver_log, "rb") as f:
                tail = f.read().decode(errors="replace")[-4000:]
            log("chromedriver log (end):\n" + tail)
        except OSError:
            pass
    if args.keep or not ok:
        log("temporary files kept in " + work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    log("PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
