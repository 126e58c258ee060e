#!/usr/bin/env python3
"""Drives a page in headless chromium through the DevTools protocol (over
--remote-debugging-pipe, so nothing listens on a port) the way a person
would: window sizes, mouse drags, key presses. Python's standard library
only.

    page_driver.py CHROMIUM PROFILE_DIR URL STEPS.json > results.txt

STEPS.json holds a list of steps, done in order:
    {"size": [W, H]}                  the window's size in CSS pixels
    {"eval": "EXPR", "name": N}       prints the line "N<TAB>VALUE" (a string as it is,
                                      line feeds as spaces; anything else as JSON)
    {"drag": [X0, Y0, X1, Y1], "shift": true|false}   (or "drag": EXPR giving the four)
    {"dblclick": [X, Y]}
    {"move": [X, Y]}                  (or "move": EXPR giving the two)
    {"screenshot": "FILE.png"}
    {"sleep": SECONDS}
    {"wait": "EXPR", "timeout": SECONDS, "name": N}   polls EXPR until it is true; prints
                                      "N<TAB>ok" or, when the time runs out, "N<TAB>timeout"
    {"click": "SELECTOR"}             a click in the middle of the first element it selects
    {"navigate": "URL"}               loads URL afresh (by way of about:blank, so that a
                                      link that differs only after "#" loads too)
    {"navigate": {"eval": "EXPR"}}    the same for the URL that EXPR gives on the page shown
    {"touch": "PATH"}                 creates PATH (empty) if missing, as `touch` does
    {"signal": [PID, SIG]}            sends signal number SIG to process PID (a recorder
                                      stopped and continued, a server ended)
    {"cdp": "METHOD", "params": {...}}  one DevTools command as it is (say, a slow network)
Chromium's own messages go to standard error only with PAGE_DRIVER_DEBUG set.
Exits non-zero when the browser fails or a step throws; every console
message or uncaught exception of the page is printed as "console<TAB>TEXT".
"""
import base64
import fcntl
import json
import os
import subprocess
import sys
import time

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--remote-debugging-pipe"]


def say(name, value):
    text = value if isinstance(value, str) else json.dumps(value)
    print(name + "\t" + " ".join(str(text).split("\n")), flush=True)


class Browser:
    def __init__(self, chromium, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def fds():  # the protocol's pipe is fd 3 (in) and fd 4 (out)
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_child_r, from_child_w)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.proc = subprocess.Popen([chromium] + FLAGS + ["--user-data-dir=" + profile],
                                     preexec_fn=fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=(None if os.environ.get("PAGE_DRIVER_DEBUG") else subprocess.DEVNULL))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        while True:
            m = self.read()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(method + ": " + json.dumps(m["error"]))
                return m.get("result", {})

    def read(self):
        while b"\0" not in self.buf:
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise RuntimeError("chromium closed the protocol pipe")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\0", 1)
        m = json.loads(raw)
        if "method" in m:
            self.on_event(m)
        return m

    def on_event(self, m):
        self.events.append(m["method"])
        if m["method"] == "Runtime.consoleAPICalled":
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in m["params"]["args"])
            say("console", text)
        elif m["method"] == "Runtime.exceptionThrown":
            d = m["params"]["exceptionDetails"]
            say("console", d.get("exception", {}).get("description", d.get("text")))

    def wait_event(self, name, seconds=60):
        end = time.time() + seconds
        while name not in self.events:
            if time.time() > end:
                raise RuntimeError("no " + name)
            self.read()

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def mouse(b, kind, x, y, modifiers=0, clicks=1, button="left"):
    b.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": button,
                                        "clickCount": clicks, "modifiers": modifiers})


def evaluate(b, expr):
    r = b.send("Runtime.evaluate", {"expression": expr, "returnByValue": True})
    if "exceptionDetails" in r:
        raise RuntimeError("step threw: " + json.dumps(r["exceptionDetails"]))
    return r["result"].get("value")


def navigate(b, url):
    b.events = []
    b.send("Page.navigate", {"url": url})
    b.wait_event("Page.loadEventFired")


def run(b, url, steps):
    target = b.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    b.session = b.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    b.send("Page.enable")
    b.send("Runtime.enable")
    b.send("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 900, "deviceScaleFactor": 1,
                                                  "mobile": False})
    navigate(b, url)
    for step in steps:
        if "size" in step:
            w, h = step["size"]
            b.send("Emulation.setDeviceMetricsOverride", {"width": w, "height": h, "deviceScaleFactor": 1,
                                                          "mobile": False})
            time.sleep(0.2)
        elif "eval" in step:
            value = evaluate(b, step["eval"])
            say(step.get("name", step["eval"]), value)
        elif "drag" in step:
            where = step["drag"]
            if isinstance(where, str):
                where = evaluate(b, where)
            x0, y0, x1, y1 = where
            mods = 8 if step.get("shift") else 0
            mouse(b, "mouseMoved", x0, y0, mods, 0, "none")
            mouse(b, "mousePressed", x0, y0, mods)
            for k in range(1, 11):
                mouse(b, "mouseMoved", x0 + (x1 - x0) * k / 10, y0 + (y1 - y0) * k / 10, mods, 1)
            mouse(b, "mouseReleased", x1, y1, mods)
        elif "dblclick" in step:
            x, y = step["dblclick"]
            for clicks in (1, 2):
                mouse(b, "mousePressed", x, y, 0, clicks)
                mouse(b, "mouseReleased", x, y, 0, clicks)
        elif "move" in step:
            where = step["move"]
            x, y = evaluate(b, where) if isinstance(where, str) else where
            mouse(b, "mouseMoved", x, y, 0, 0, "none")
        elif "sleep" in step:
            end = time.time() + step["sleep"]
            while time.time() < end:
                b.send("Runtime.evaluate", {"expression": "0"})
                time.sleep(0.05)
        elif "wait" in step:
            end = time.time() + step.get("timeout", 30)
            ok = False
            while True:
                ok = evaluate(b, step["wait"]) is True
                if ok or time.time() > end:
                    break
                time.sleep(0.1)
            say(step.get("name", step["wait"]), "ok" if ok else "timeout")
        elif "click" in step:
            x, y = evaluate(b, "(function () { var r = document.querySelector(" + json.dumps(step["click"]) +
                            ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
            mouse(b, "mouseMoved", x, y, 0, 0, "none")
            mouse(b, "mousePressed", x, y)
            mouse(b, "mouseReleased", x, y)
        elif "navigate" in step:
            where = step["navigate"]
            if isinstance(where, dict):
                where = evaluate(b, where["eval"])
            navigate(b, "about:blank")
            navigate(b, where)
        elif "signal" in step:
            pid, sig = step["signal"]
            os.kill(pid, sig)
        elif "cdp" in step:
            b.send(step["cdp"], step.get("params", {}))
        elif "touch" in step:
            with open(step["touch"], "a", encoding="utf-8"):
                pass
        elif "screenshot" in step:
            png = b.send("Page.captureScreenshot", {"format": "png"})["data"]
            with open(step["screenshot"], "wb") as f:
                f.write(base64.b64decode(png))


def main():
    chromium, profile, url, steps_file = sys.argv[1:5]
    with open(steps_file, encoding="utf-8") as f:
        steps = json.load(f)
    b = Browser(chromium, profile)
    try:
        run(b, url, steps)
    finally:
        b.close()


if __name__ == "__main__":
    main()
