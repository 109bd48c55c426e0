#!/usr/bin/env python3
"""The boot test's browser: presses Reboot now on a booted unit and waits
for the unit's own pages to report the restart.

Headless Chromium, driven over WebDriver by chromedriver (the helpers of
browser_test.py), logs in on the unit's /network page, presses "Reboot
now" and keeps the rebooting page open while the unit really reboots.
That page decides by itself when the unit has restarted (the boot
identity /network/reboot-state reports changed) and opens
/status?restarted=N, which says how long it took. Succeeds only there;
fails at once if the page says the unit answers again without having
restarted. Prints "pressed" when the reboot was asked for, then
"restarted: <the status page's note>".

    boot_browser.py --base http://10.77.0.2 --password PW --work DIR

With --factory FACTORY it makes the unit's first visit instead, on a
phone-sized window: logs in with the factory password, which opens only
the page to choose the unit's own (looked at by axe-core), chooses PW
there and lands on the settings page. Prints "chosen: <its title>".

Run it in the network namespace that reaches the unit; chromedriver
listens on that namespace's loopback.
"""
import argparse
import ctypes
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

NOT_RESTARTED = "has not restarted"


def choose(args):
    with open(bt.AXE_JS) as f:
        bt.g_axe = f.read()
    bt.window(bt.PHONE)
    bt.first_visit(args.factory, args.password, lambda: bt.axe_check("the choose page of the booted unit"))
    print("chosen: " + bt.title(), flush=True)


def reboot(args):
    bt.log_in(args.password)
    bt.press_reboot()
    # "Restarting\u2026" until the command is accepted, then "Rebooting"; a
    # quick unit may already be back on its status page.
    bt.wait_for("the rebooting page",
                lambda: bt.title() in ("Restarting\u2026", "Rebooting")
                or bt.current_url().startswith(bt.BASE + "/status?restarted="))
    print("pressed", flush=True)

    # The page polls every 3 s; while the unit is down its requests fail
    # and it keeps waiting.
    def restarted():
        if bt.current_url().startswith(bt.BASE + "/status?restarted="):
            return True
        progress = bt.text_of("#reboot-progress")
        bt.check(NOT_RESTARTED not in progress, "the rebooting page says: %r" % progress)
        return progress
    bt.STEP_TIMEOUT = args.timeout
    bt.wait_for("the status page after the restart", restarted)
    bt.STEP_TIMEOUT = 20.0
    bt.wait_for("the status page title", lambda: bt.title() == "Unit Status")
    note = bt.text_of('[role="status"]')
    took = bt.current_url().rsplit("=", 1)[1]
    bt.check(note.startswith("The unit restarted: it was back %s second" % took),
             "the status page says %r" % note)
    print("restarted: " + note, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--work", required=True, help="folder for the profile and chromedriver's log")
    ap.add_argument("--timeout", type=float, default=150.0, help="seconds the reboot may take")
    ap.add_argument("--factory", help="make the first visit with this factory password, choosing --password")
    args = ap.parse_args()

    bt.BASE = args.base.rstrip("/")
    # Ended by its caller: the browser is ended too (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    driver = None
    ok = False
    driver_log = os.path.join(args.work, "chromedriver.log")
    try:
        # Chromium's helpers outlive their parents; adopt them to end them.
        ctypes.CDLL(None, use_errno=True).prctl(bt.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        port = bt.free_port()
        with open(driver_log, "wb") as dl:
            driver = subprocess.Popen([bt.CHROMEDRIVER, "--port=%d" % port],
                                      stdin=subprocess.DEVNULL, stdout=dl, stderr=subprocess.STDOUT)
        bt.wait_port(port, driver, "chromedriver")
        bt.g_driver = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "pageLoadStrategy": "normal",
            "goog:chromeOptions": {
                "binary": bt.CHROMIUM,
                "args": ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--window-size=1100,800",
                         "--user-data-dir=" + os.path.join(args.work, "profile")],
            },
        }}}
        bt.g_session = bt.wd("POST", "/session", caps, timeout=90)["sessionId"]

        if args.factory:
            choose(args)
        else:
            reboot(args)
        ok = True
    except bt.StoryFailed as e:
        print("FAILED: %s" % e, flush=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print("FAILED: cannot set up the browser: %s" % e, flush=True)
    finally:
        if bt.g_session:
            try:
                bt.wd("DELETE", "/session/" + bt.g_session, timeout=20)
            except (bt.StoryFailed, OSError):
                pass
        bt.end_processes([driver])
    if not ok:
        try:
            with open(driver_log, "rb") as f:
                print("chromedriver log (end):\n" + f.read().decode(errors="replace")[-3000:])
        except OSError:
            pass
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
