#!/usr/bin/env python3
"""The router's page in headless Chromium, from the technician's seat.

Run inside the technician's namespace of a devnet (tests/devnet_test.sh
does): on a phone-sized window the page fits the screen, every column has
a header and every Check button names its address; a Check is pressed and
answered, a refused Check is a page with a way back; with a button in
focus the page keeps it through a refresh, and without one the content is
refreshed in place. Screenshots at phone and desktop size go to --shots.
With axe-core installed, every page met is checked for serious and
critical violations.

Reuses the WebDriver helpers of browser_test.py (standard library only).
"""
import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

AXE_JS = os.environ.get("BRINDLET_AXE_JS") or "/opt/brindlet-npm/node_modules/axe-core/axe.min.js"
REFRESH_S = 10
UNIT2_PASSWORD = "unit002-own-pw"   # chosen on unit002's first visit


def log(msg):
    print("devnet_browser: " + msg, flush=True)


def axe(where):
    if not os.path.exists(AXE_JS):
        return
    with open(AXE_JS) as f:
        bt.js(f.read() + "\nreturn true;")
    found = bt.sess("POST", "/execute/async", {"script": (
        "var done = arguments[arguments.length - 1];"
        "axe.run(document).then(function (r) { done(JSON.stringify(r.violations.filter(function (v) {"
        " return v.impact === 'serious' || v.impact === 'critical'; }).map(function (v) {"
        " return v.id + ': ' + v.nodes.map(function (n) { return n.target.join(' '); }).join(', '); })));"
        "}, function (e) { done(JSON.stringify(['axe failed: ' + e])); });"), "args": []})
    bad = json.loads(found)
    bt.check(not bad, "axe on %s: %s" % (where, "; ".join(bad)))
    log("axe: no serious or critical violation on " + where)


def phone_checks(units):
    width = bt.js("return document.documentElement.scrollWidth;")
    bt.check(width <= bt.PHONE[0], "the page is %r px wide on a %d px phone" % (width, bt.PHONE[0]))
    empty = bt.js("return Array.from(document.querySelectorAll('th')).filter("
                  "function (t) { return !t.textContent.trim(); }).length;")
    bt.check(empty == 0, "%r column headers are empty" % empty)
    buttons = bt.js("return Array.from(document.querySelectorAll('button')).map(function (b) {"
                    " var r = b.getBoundingClientRect();"
                    " return [b.getAttribute('aria-label'), b.form.ip.value, r.right]; });")
    bt.check(len(buttons) >= units, "%d Check buttons for %d units" % (len(buttons), units))
    for label, ip, right in buttons:
        bt.check(label == "Check " + ip, "a Check button for %s is named %r" % (ip, label))
        bt.check(right <= bt.PHONE[0], "the Check button of %s ends at %r px" % (ip, right))
    log("phone: %d px wide, every header named, %d Check buttons named and on screen" % (width, len(buttons)))


def story(base, units):
    bt.BASE = base
    bt.window(bt.DESKTOP)
    bt.open_page("/")
    bt.wait_for("the Units table", lambda: "unit001" in bt.text_of("#units"))
    bt.screenshot("router-1280x800")
    axe("the router page (desktop)")
    bt.window(bt.PHONE)
    bt.open_page("/")
    bt.wait_for("the Units table", lambda: "unit001" in bt.text_of("#units"))
    bt.screenshot("router-390x844")
    phone_checks(units)
    axe("the router page (phone)")

    # The Units table goes by name, so a unit is found where its name sorts.
    def unit_names():
        return bt.js("return Array.from(document.querySelectorAll('#units td:nth-child(3) a'))"
                     ".map(function (a) { return a.textContent; });")
    # devnet_test.sh has stopped one unit's front door by now: that unit
    # has no name to sort by and comes last.
    bt.wait_for("the answering units in the Units table by name", lambda: len(unit_names()) >= units - 1)
    names = unit_names()
    bt.check(names == sorted(names, key=str.lower), "the Units table is not in name order: %r" % names)
    last = bt.text_of("#units tr:last-child td:nth-child(3)")
    bt.check(len(names) == units or last == "no front door", "the last row is %r" % last)
    bt.check("name used by" not in bt.text_of("#units"), "a unit is marked as sharing its name: %r" % names)
    log("phone: %d units in name order, no name shared" % len(names))

    # A leased unit's own status page shows its lease as the router holds it.
    unit = "unit002"
    bt.js("var name = arguments[0]; Array.from(document.querySelectorAll('#units a')).filter(function (a) {"
          " return a.textContent === name; })[0].click();", unit)
    bt.wait_for("the status page of %s" % unit, lambda: bt.title() == "Unit Status")
    lease = bt.js("return Array.from(document.querySelectorAll('tr')).filter(function (r) {"
                  " return r.cells[0] && r.cells[0].textContent === 'DHCP lease'; })[0].cells[1].textContent;")
    bt.check("192.168.128." in lease and "as the router 192.168.128.1 holds it" in lease,
             "%s says its lease is %r" % (unit, lease))
    log("phone: %s shows its lease: %s" % (unit, lease))
    bt.screenshot("unit-status-390x844")
    axe("a leased unit's status page (phone)")
    bt.window(bt.DESKTOP)
    bt.screenshot("unit-status-1280x800")
    axe("a leased unit's status page (desktop)")
    bt.window(bt.PHONE)
    bt.open_page("/")
    bt.wait_for("the Units table", lambda: "unit001" in bt.text_of("#units"))

    # A Check pressed with the keyboard's choice of button.
    first = bt.must_find("#leases button")
    ip = bt.sess("GET", "/element/%s/attribute/aria-label" % first)[len("Check "):]
    bt.sess("POST", "/element/%s/click" % first, {})
    bt.wait_for("the check result", lambda: ("%s is ALIVE" % ip) in bt.text_of("#live p:nth-of-type(2)")
                or ("%s is ALIVE" % ip) in bt.text_of("#live"))
    log("phone: Check of %s answered ALIVE" % ip)

    # A lease that ended between the page and the press.
    bt.js("var f = document.querySelector('#leases form'); f.ip.value = '192.168.128.250'; f.submit();")
    bt.wait_for("the refusal page", lambda: bt.title() == "Not a leased address")
    bt.screenshot("router-refused-390x844")
    axe("the refused Check")
    bt.sess("POST", "/element/%s/click" % bt.must_find("a[href='/']"), {})
    bt.wait_for("the way back", lambda: bt.title() == "Network Status")
    log("phone: a refused Check is a page whose link leads back")

    # Focus on a button: the refresh waits and the focus stays.
    bt.js("window.mark = 1; window.first = document.querySelector('#units tr:nth-child(2)');"
          "document.querySelector('#leases button').focus();")
    time.sleep(REFRESH_S + 2)
    kept = bt.js("return [window.mark === 1, document.activeElement.tagName,"
                 " document.querySelector('#units tr:nth-child(2)') === window.first];")
    bt.check(kept == [True, "BUTTON", True], "with a button in focus the page kept [no reload, "
             "focus, content]: %r" % kept)
    bt.js("document.activeElement.blur(); window.scrollTo(0, 200);")
    time.sleep(REFRESH_S + 2)
    after = bt.js("return [window.mark === 1, document.querySelector('#units tr:nth-child(2)') !== window.first,"
                  " window.scrollY];")
    bt.check(after[0] and after[1], "without focus the content is refreshed in place: %r" % after)
    log("refresh: waits while a button has focus, refreshes in place (scroll %r) without a reload" % after[2])


def both_sizes(name, where):
    bt.window(bt.DESKTOP)
    bt.screenshot(name + "-1280x800")
    axe(where + " (desktop)")
    bt.window(bt.PHONE)
    bt.screenshot(name + "-390x844")
    axe(where + " (phone)")


def story_second_router(base):
    """A technician turns the router on at unit002 while unit001 serves:
    the page names the serving router and saves only when confirmed, and
    the router's Units table marks unit002 as the second router to come."""
    bt.BASE = base
    bt.open_page("/")
    bt.wait_for("unit002 in the Units table", lambda: "unit002" in bt.text_of("#units"))
    unit = bt.js("var l = Array.from(document.querySelectorAll('#units a')).filter(function (a) {"
                 " return a.textContent === 'unit002'; })[0]; return l.href.replace(/\\/status$/, '');")
    bt.BASE = unit
    bt.open_page("/network")
    bt.first_visit(bt.FACTORY_PASSWORD, UNIT2_PASSWORD)
    bt.sess("POST", "/element/%s/click" % bt.must_find('form[action="/network/save"] label'), {})
    bt.sess("POST", "/element/%s/click" % bt.must_find('input[type="submit"][value="Save"]'), {})
    bt.wait_for("the second-router warning",
                lambda: bt.title() == "Another DHCP server answers \u2014 Network Configuration")
    alert = bt.text_of('[role="alert"]')
    bt.check("a DHCP server already answers on this network, at 192.168.128.1" in alert,
             "the warning says %r" % alert)
    log("unit002: turning the router on names the serving router: %s" % alert)
    both_sizes("second-router-warning", "the second-router warning")
    bt.sess("POST", "/element/%s/click" % bt.must_find('form[action="/network/save"] button'), {})
    bt.wait_for("the saved page", lambda: bt.title() == "Saved \u2014 Network Configuration")
    log("unit002: saved only after the second, explicit confirmation")

    bt.BASE = base
    bt.open_page("/")
    bt.wait_for("unit002 marked as a second router",
                lambda: "SECOND router" in bt.text_of("#units"))
    row = bt.js("return Array.from(document.querySelectorAll('#units tr')).filter(function (r) {"
                " return r.textContent.indexOf('unit002') >= 0; })[0].textContent;")
    bt.check("ON: a SECOND router after its next reboot" in row, "unit002's row says %r" % row)
    first = bt.js("return Array.from(document.querySelectorAll('#units tr')).filter(function (r) {"
                  " return r.textContent.indexOf('unit001') >= 0; })[0].textContent;")
    bt.check("on (this router)" in first, "unit001's row says %r" % first)
    bt.check(row.endswith("own") and first.endswith("FACTORY: not yet chosen"),
             "the password cells say %r and %r" % (row, first))
    log("router page: unit002 marked as a second router to come, unit001 as this router; "
        "unit002's own password shown, unit001 still on the factory one")
    both_sizes("router-second-marked", "the router page with a second router marked")

    # Back as it was, so the network keeps one router.
    bt.BASE = unit
    bt.open_page("/network")
    bt.wait_for("the settings form", lambda: bt.find('input[name="dhcp_server"]') is not None)
    bt.sess("POST", "/element/%s/click" % bt.must_find('form[action="/network/save"] label'), {})
    bt.sess("POST", "/element/%s/click" % bt.must_find('input[type="submit"][value="Save"]'), {})
    bt.wait_for("the saved page", lambda: bt.title() == "Saved \u2014 Network Configuration")
    bt.check("DISABLED" in bt.text_of("main"), "unit002's router was not turned off again")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", default="http://192.168.128.1")
    ap.add_argument("--units", type=int, default=1)
    ap.add_argument("--shots", required=True)
    args = ap.parse_args()
    bt.g_shots = args.shots
    os.makedirs(args.shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="brindlet-devnet-browser-")
    # Chromium's helpers outlive their parents; adopted, they are ended too.
    ctypes.CDLL(None, use_errno=True).prctl(bt.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    driver = None
    ok = False
    try:
        port = bt.free_port()
        with open(os.path.join(work, "chromedriver.log"), "wb") as dl:
            driver = subprocess.Popen([bt.CHROMEDRIVER, "--port=%d" % port], stdin=subprocess.DEVNULL,
                                      stdout=dl, stderr=subprocess.STDOUT)
        bt.wait_port(port, driver, "chromedriver")
        bt.g_driver = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": bt.CHROMIUM,
            "args": ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + os.path.join(work, "profile")]}}}}
        bt.g_session = bt.wd("POST", "/session", caps, timeout=90)["sessionId"]
        story(args.url, args.units)
        story_second_router(args.url)
        ok = True
    except bt.StoryFailed as e:
        log("FAILED: %s" % e)
    except OSError as e:
        log("FAILED: cannot set up: %s" % e)
    finally:
        if bt.g_session:
            try:
                bt.wd("DELETE", "/session/" + bt.g_session, timeout=20)
            except (bt.StoryFailed, OSError):
                pass
        bt.end_processes([driver])
        shutil.rmtree(work, ignore_errors=True)
    log("PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
