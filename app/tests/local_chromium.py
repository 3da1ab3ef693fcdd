"""Debian's chromium, headless, as the band's browser on the local access server, driven over
its DevTools protocol with Debian's python3-websockets. Each run gets a profile of its own.

  local_chromium.py <url> <screenshot.png> <go file>
      opens <url>; once the page is connected and lists the desktop's songs prints
      {"step": "ready", "stage", "status", "library", "hash"} and a screenshot at 480 x 900;
      after <go file> appears, waits for the page to lose the band device and prints
      {"step": "dropped", "stage", "error"}. Any failure prints {"step": "failed", "error"}.
"""
import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

READY = ("document.getElementById('webPanel')?.dataset.stage === 'ready' && "
         "document.body.dataset.ready === 'true'")
LIBRARY = "document.getElementById('libraryArea')?.textContent || ''"
DROPPED = "document.getElementById('webPanel')?.dataset.stage === 'offline'"


def say(value):
    print(json.dumps(value), flush=True)


class Page:
    def __init__(self, socket):
        self.socket = socket
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        await self.socket.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            message = json.loads(await self.socket.recv())
            if message.get("id") == mine:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    async def eval(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                                 returnByValue=True)
        return result.get("result", {}).get("value")

    async def wait(self, expression, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if await self.eval(expression):
                return True
            await asyncio.sleep(0.1)
        return False


async def drive(url, screenshot, go, profile):
    chromium = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", "--remote-debugging-port=0", "--window-size=480,900",
         "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, process_group=0)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(400):
            if os.path.exists(port_file) and len(open(port_file).read().split("\n")) >= 2:
                break
            await asyncio.sleep(0.05)
        port = open(port_file).read().split("\n")[0]
        targets = json.loads(subprocess.run(
            ["curl", "-s", f"http://127.0.0.1:{port}/json/list"], capture_output=True,
            check=True).stdout)
        page_url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
        async with websockets.connect(page_url, max_size=None) as socket:
            page = Page(socket)
            await page.call("Page.enable")
            await page.call("Emulation.setDeviceMetricsOverride", width=480, height=900,
                            deviceScaleFactor=1, mobile=False)
            await page.call("Page.navigate", url=url)
            if not await page.wait(READY, 40):
                say({"step": "failed", "error": "not ready",
                     "stage": await page.eval("document.getElementById('webPanel')?.dataset.stage"),
                     "text": await page.eval("document.getElementById('webError')?.textContent")})
                return
            await page.eval("document.getElementById('openLibrary').click(), true")
            await page.wait(LIBRARY + ".length > 0", 10)
            await asyncio.sleep(0.5)
            shot = await page.call("Page.captureScreenshot", format="png")
            with open(screenshot, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
            say({"step": "ready",
                 "stage": await page.eval("document.getElementById('webPanel').dataset.stage"),
                 "status": await page.eval("document.getElementById('webStatus').textContent"),
                 "library": await page.eval(LIBRARY),
                 "hash": await page.eval("location.hash"),
                 "error": await page.eval("document.getElementById('webError')?.textContent")})
            while not os.path.exists(go):
                await asyncio.sleep(0.05)
            dropped = await page.wait(DROPPED, 15)
            say({"step": "dropped" if dropped else "failed",
                 "stage": await page.eval("document.getElementById('webPanel').dataset.stage"),
                 "error": await page.eval("document.getElementById('webError')?.textContent")})
    finally:
        end_group(chromium)


def end_group(child):
    """Ends `child` and every process of its group (the launcher's browser and its helpers)."""
    try:
        os.killpg(child.pid, signal.SIGTERM)
        child.wait(3)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait()


def main(argv):
    # Ended by its test (SIGTERM): the browser's group is ended on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    profile = tempfile.mkdtemp(prefix="local-chromium-")
    try:
        asyncio.run(drive(argv[1], argv[2], argv[3], profile))
    except Exception as error:  # The test reads the sentence; nothing else is printed.
        say({"step": "failed", "error": str(error)})
    finally:
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv)
