"""The caller's page in a real browser (headless Chromium, driven by Selenium): served by the
host's WEB line (compressed, kept by the browser, with a favicon, its font only the glyphs it
draws), it fills a 1280 x 800 window
and a phone's screen without a scrollbar strip, rings and shows the host's answer and first
prompt, logs on by typing, draws every CP437 picture of a typed file in its own font, lists the
directory, downloads with 1K-XMODEM and ZMODEM into the browser's downloads, uploads a file from
the picker, keeps the keyboard in the terminal, says what each transfer did, says BUSY while a
telnet caller of the same host (DEVICE: lists both fronts) has the line and NO CARRIER after G;
and it calls over wss when it came by https. The same run times the download with lrzsz's rx by
that telnet caller for comparison.

Run with /usr/bin/python3 (Debian's python3-selenium and python3-websockets). Screenshots and
the figures go to CORVELLA_WEB_SHOTS (default build/web-shots under the source tree).
"""

import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from fontTools.ttLib import TTFont
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from transfer_peer import transfer

EXAMPLES = os.path.join(harness.SOURCE_DIR, "examples", "host")
SHOTS = os.environ.get("CORVELLA_WEB_SHOTS", os.path.join(harness.SOURCE_DIR, "build", "web-shots"))

rng = random.Random(22)
BIG = rng.randbytes(1 << 20)  # the 1 MiB download
UP = rng.randbytes(300 * 1024)  # whole 1K blocks: the host keeps every block in full
ZM = bytes([0x18, 0x11, 0x13, 0xFF, 0x00]) * 2000 + rng.randbytes(50000)  # ZMODEM's escapes
# Every byte, in lines as T shows them: a line ends at its CR or LF and NUL ends its text, and ESC
# comes before "7" (the terminal saves its cursor) so that it swallows nothing else. Then the
# terminal's own line-drawing set (ESC ( 0 ... ESC ( B), which it draws instead of ` a-z { | } ~.
ALL = bytes(range(1, 10)) + b"\n" + bytes([11, 12]) + bytes(range(14, 27)) + bytes(range(28, 0x37)) + \
    b"\x1b" + bytes(range(0x37, 256)) + b"\r\n\x1b(0" + bytes(range(0x60, 0x7F)) + b"\x1b(B\r\n\x00\n"
LINE_DRAWING = "◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·"
# What a DOS screen shows for bytes 1-31 and 127, but for BEL, BS, HT, LF, FF, CR and ESC, which
# the caller's terminal acts on.
PICTURES = "☺☻♥♦♣♠♂♫☼►◄↕‼¶§▬↨↑↓→∟↔▲▼⌂"


class Browser(harness.HostTest):
    """A host on the WEB line and a headless Chromium with a download directory of its own."""

    mode = "WEB"
    scheme = "http"
    browser_flags = ()
    phone = None  # (width, height) for Chromium's mobile emulation
    window = (1280, 800)

    def setUp(self):
        super().setUp()
        self.local = tempfile.mkdtemp(prefix="corvella-browser-")
        self.downloads = os.path.join(self.local, "downloads")
        os.mkdir(self.downloads)
        os.makedirs(SHOTS, exist_ok=True)
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        shutil.rmtree(self.local, ignore_errors=True)
        super().tearDown()

    def open_browser(self):
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=%d,%d" % self.window, "--user-data-dir=" + os.path.join(self.local, "profile")) \
                + tuple(self.browser_flags):
            opts.add_argument(a)
        if self.phone:
            opts.add_experimental_option("mobileEmulation", {
                "deviceMetrics": {"width": self.phone[0], "height": self.phone[1], "pixelRatio": 3.0, "touch": True},
                "userAgent": "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 "
                             "(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36"})
        opts.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
            "profile.default_content_setting_values.automatic_downloads": 1,
        })
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        if not self.phone:  # the page's own size, whatever the window's frame takes
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": self.window[0], "height": self.window[1], "deviceScaleFactor": 1, "mobile": False})
        harness.wait_listening(self.boot.port)
        self.driver.get("%s://127.0.0.1:%d/" % (self.scheme, self.boot.port))

    # What the page shows.

    def screen(self):
        return self.driver.execute_script("return window.corvellaPage.screenText()")

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def wait_for(self, what, probe, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            got = probe()
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("never saw %s; screen:\n%s\nstatus %r, transfer %r" % (
                    what, self.screen(), self.status(),
                    self.driver.find_element(By.ID, "transfer").text))
            time.sleep(0.1)

    def wait_screen(self, text, timeout=30):
        return self.wait_for(repr(text), lambda: text in self.screen(), timeout)

    def answered(self):
        """The page rings while the host's dots come, is online and shows its first prompt."""
        seen = set()

        def online():
            seen.add(self.status())
            return "Online" in seen
        self.wait_for("Online", online, timeout=harness.ANSWER_S + 15)
        self.assertIn("Ringing", seen)
        self.wait_screen("Enter First Name : ", timeout=harness.ANSWER_S + 15)
        self.assertIn("..........", self.screen())

    def focused(self):
        """The keyboard goes to the terminal."""
        return self.driver.execute_script(
            "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')")

    def scrolled_after_frames(self, script, ms=0):
        """Runs script, lets the page draw two frames (the scroll events it caused are handled
        by then) and ms more: the screen's first line and the one it shows at the bottom."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];" + script +
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout("
            "() => done(window.corvellaPage.scrollPosition()), %d)));" % ms)

    def assert_follows_the_host(self):
        """The screen stays on the host's last lines when the browser moves the terminal's scroll
        position without the caller (as it does when the font size changes), and stays where the
        caller scrolls back to with the wheel."""
        top, bottom = self.driver.execute_script("return window.corvellaPage.scrollPosition()")
        self.assertGreater(bottom, 2)
        self.assertEqual(top, bottom)
        moved = self.scrolled_after_frames(
            "const v = document.querySelector('#terminal .xterm-viewport'); v.scrollTop -= 3 * v.clientHeight / 25;")
        self.assertEqual(moved[0], moved[1], "the screen no longer shows the host's last lines")
        box = self.driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-screen").rect
        wheel = {"type": "mouseWheel", "x": box["x"] + box["width"] / 2, "y": box["y"] + box["height"] / 2,
                 "deltaX": 0, "deltaY": -200}
        self.driver.execute_cdp_cmd("Input.dispatchMouseEvent", wheel)
        back = self.scrolled_after_frames("", 800)
        self.assertLess(back[0], back[1], "the caller's scroll back was undone")

    def assert_fills(self, name):
        """The 80 x 25 screen fills at least 90 % of the side of the window that limits it, stays
        inside the window, the status and transfer panel beside or below it; no scrollbar strip
        and nothing to scroll. A screenshot of it as name."""
        m = self.driver.execute_script("""
            const r = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
            const v = document.querySelector('#terminal .xterm-viewport');
            const d = document.documentElement;
            return { term: r(document.getElementById('terminal')), bar: r(document.getElementById('bar')),
                     width: d.clientWidth, height: d.clientHeight, strip: v.offsetWidth - v.clientWidth,
                     scrollW: d.scrollWidth, scrollH: d.scrollHeight,
                     rows: document.querySelectorAll('#terminal .xterm-rows > div').length };""")
        self.assert_at_rest()
        left, top, right, bottom = m["term"]
        fill = max((right - left) / m["width"], (bottom - top) / m["height"])
        self.assertGreaterEqual(fill, 0.9, m)
        self.assertTrue(left >= -0.5 and top >= -0.5 and right <= m["width"] + 0.5 and bottom <= m["height"] + 0.5, m)
        bl, bt, br, bb = m["bar"]
        self.assertTrue(bl >= right - 0.5 or bt >= bottom - 0.5, "the panel covers the screen: %r" % m)
        self.assertEqual(m["strip"], 0, m)
        self.assertLessEqual(m["scrollW"], m["width"], m)
        self.assertLessEqual(m["scrollH"], m["height"], m)
        self.assertEqual(m["rows"], 25)
        self.shot(name)
        return fill

    def assert_at_rest(self):
        """The page is laid out once for its size, not again on every frame (after a few frames
        for the terminal to take its new font size)."""
        frames = self.driver.execute_async_script("""
            const done = arguments[0], seen = [];
            let frame = 0;
            const look = () => {
              if (++frame > 6) seen.push(document.body.className + ' ' + document.getElementById('terminal').style.transform);
              if (seen.length < 12) requestAnimationFrame(look); else done(seen);
            };
            requestAnimationFrame(look);""")
        self.assertEqual(len(set(frames)), 1, "the layout does not settle at %dx%d: %r" % (
            self.driver.execute_script("return innerWidth"), self.driver.execute_script("return innerHeight"), frames))

    def fonts_of_screen(self):
        """The fonts Chromium drew the terminal's rows in: [(family, served by the page, glyphs)]."""
        cdp = self.driver.execute_cdp_cmd
        cdp("DOM.enable", {})
        cdp("CSS.enable", {})
        root = cdp("DOM.getDocument", {"depth": -1})["root"]["nodeId"]
        used = {}
        for node in cdp("DOM.querySelectorAll", {"nodeId": root, "selector": "#terminal .xterm-rows span"})["nodeIds"]:
            for f in cdp("CSS.getPlatformFontsForNode", {"nodeId": node})["fonts"]:
                key = (f["familyName"], f["isCustomFont"])
                used[key] = used.get(key, 0) + f["glyphCount"]
        return sorted((family, custom, n) for (family, custom), n in used.items())

    def shot(self, name):
        path = os.path.join(SHOTS, name)
        self.driver.save_screenshot(path)
        return path


class PageHost(Browser):
    """The host with ZMODEM, uploads and the files the tests move, and its telnet front."""

    extra_lines = ("EXTERNAL:ZModem,ZMODEMD,ZMODEMU", "UPLOAD:0", "OVERWRITE:10")

    def setUp(self):
        super().setUp()
        # The same host takes telnet callers as well: one holds the line, and times rx.
        self.telnet_port = harness.free_port()
        web = "WEB:127.0.0.1:%d" % self.boot.port
        cfg = self.boot.read("CORVELLA.CFG")
        self.assertIn("DEVICE:" + web + "\n", cfg)
        self.boot.write("CORVELLA.CFG", cfg.replace(
            "DEVICE:" + web + "\n", "DEVICE:TELNET:127.0.0.1:%d,%s\n" % (self.telnet_port, web)))
        for name in ("ZMODEMD.BAT", "ZMODEMU.BAT"):
            shutil.copy(os.path.join(EXAMPLES, name), self.boot.path)
        # The bulletin in code page 437: a frame, a shaded and a full block, a letter.
        with open(os.path.join(self.boot.path, "CORVELLA.BUL"), "wb") as f:
            f.write(b"\xc9\xcd\xcd\xcd\xbb\r\n\xba\xb0\xdb\x82\xba\r\n\xc8\xcd\xcd\xcd\xbc\r\n")
        for name, data in (("BIG.BIN", BIG), ("ZM.BIN", ZM), ("ALL.BIN", ALL)):
            with open(os.path.join(self.boot.path, "FILES", name), "wb") as f:
                f.write(data)
        # Long enough that a click under load still lands while the transfer runs.
        with open(os.path.join(self.boot.path, "FILES", "LONG.BIN"), "wb") as f:
            f.truncate(64 << 20)

    def type(self, text):
        box = self.driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea")
        box.send_keys(text)

    def enter(self, text=""):
        self.type(text + Keys.ENTER)

    def downloaded(self, name, size, timeout):
        path = os.path.join(self.downloads, name)

        def done():
            return os.path.exists(path) and os.path.getsize(path) == size and \
                not any(f.endswith(".crdownload") for f in os.listdir(self.downloads))
        self.wait_for("the download of %s" % name, done, timeout)
        with open(path, "rb") as f:
            return f.read()

    def wait_prompt(self, text, timeout=30):
        """Waits until the screen's last line that is not blank shows text: the host's prompt,
        not one of the same words further up."""
        def last_line():
            lines = [l for l in self.screen().split("\n") if l.strip()]
            return lines and text in lines[-1]
        self.wait_for("the prompt %r" % text, last_line, timeout)

    def receiving(self, blocks):
        """True once an XMODEM download runs and more than blocks have come."""
        state = self.driver.find_element(By.ID, "transfer-state").text
        return state.startswith("Receiving ") and \
            int(self.driver.find_element(By.ID, "transfer-blocks").text) > blocks

    def at_menu(self):
        self.wait_prompt("Select :")

    def panel(self):
        return self.driver.find_element(By.ID, "transfer-state").text

    def start_enabled(self):
        return self.driver.find_element(By.ID, "transfer-start").is_enabled()



class PageTest(PageHost):
    def test_a_call_from_the_page(self):
        figures = {}
        self.start_host()
        self.open_browser()
        self.answered()
        self.assertTrue(self.focused(), "the keyboard is not in the terminal after the page loaded")
        # What the page's files took on the wire, and what they are unpacked: compressed, every
        # file from the host itself, the terminal's font among them.
        wire = self.driver.execute_script(
            "const all = performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'));"
            "return all.map((e) => [e.name, e.transferSize, e.decodedBodySize, e.encodedBodySize]);")
        figures["page_bytes_over_the_wire"] = sum(e[1] for e in wire)
        figures["page_bytes_of_its_files"] = sum(e[2] for e in wire)
        origin = "http://127.0.0.1:%d/" % self.boot.port
        self.assertTrue(all(e[0].startswith(origin) for e in wire), wire)
        self.assertLess(figures["page_bytes_over_the_wire"], figures["page_bytes_of_its_files"] * 0.6, wire)
        unpacked = [e for e in wire if (e[0].endswith((".html", ".js", ".css", "/"))) and e[3] >= e[2]]
        self.assertEqual(unpacked, [], "text files that came unpacked")
        xterm = [e for e in wire if e[0].endswith("/vendor/xterm.js")][0]
        self.assertLess(xterm[1], xterm[2] / 3, xterm)
        figures["font_bytes_over_the_wire"] = [e for e in wire if e[0].endswith("/vendor/dejavu-mono.woff2")][0][1]
        self.assertTrue(self.driver.execute_script(
            "return [...document.fonts].some((f) => f.family.includes('Corvella DejaVu Mono') && f.status === 'loaded')"))
        # Asked again, as on a second visit, the browser keeps what it has: the answer is a few
        # headers. The favicon is there.
        again, encoding, icon = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const r = await fetch('vendor/xterm.js');
              await r.arrayBuffer();
              const e = performance.getEntriesByName(r.url).pop();
              const i = await fetch('/favicon.ico');
              done([e.transferSize, r.headers.get('content-encoding'), [i.status, i.headers.get('content-type')]]);
            })();""")
        self.assertLess(again, 1000)
        self.assertEqual(encoding, "gzip")
        self.assertEqual(icon, [200, "image/x-icon"])

        self.enter("Sam Sysop sysop")
        self.wait_prompt("Press <ENTER> to Continue...")
        self.assertIn("╔═══╗\n║░█é║\n╚═══╝", self.screen())
        self.enter()
        self.at_menu()
        figures["fill_1280x800"] = round(self.assert_fills("screen-1280x800.png"), 3)
        self.assert_follows_the_host()
        # Sizes about where the panel is as well below as beside the screen: each settles.
        for height in range(600, 720, 8):
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 1280, "height": height, "deviceScaleFactor": 1, "mobile": False})
            self.wait_for("the page at 1280x%d" % height, lambda: self.driver.execute_script(
                "return innerHeight === %d" % height))
            self.assert_at_rest()
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": self.window[0], "height": self.window[1], "deviceScaleFactor": 1, "mobile": False})
        # Nothing is announced: Start cannot take the line from the menu.
        self.assertFalse(self.start_enabled())

        # A file of every byte: the pictures of the PC's screen, each in its place.
        self.enter("T ALL.BIN")
        self.wait_prompt("Press <ENTER> to Continue...")
        shown = self.screen()
        self.shot("typed-every-byte.png")
        missing = [ch for ch in PICTURES if ch not in shown]
        self.assertEqual(missing, [], shown)
        self.assertIn("♫☼►◄↕‼¶§▬↨↑↓→", shown)
        self.assertIn("∟↔▲▼ !\"#$%&", shown)
        self.assertIn(LINE_DRAWING, shown)
        # All of it drawn in the page's own font, nothing in one of the machine's; and that font
        # has a glyph for every character of the CP437 table but the controls the terminal acts
        # on (a character it lacked would be drawn in it too, as the empty box), and none for a
        # character the page cannot draw. Of the line-drawing set it has what DejaVu has.
        fonts = self.fonts_of_screen()
        self.assertTrue(fonts and all(custom for _, custom, _ in fonts), fonts)
        table = {ch for ch in self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "import('./cp437.js').then((m) => done(m.cp437ToUnicode));") if ch >= " "}
        with urllib.request.urlopen("http://127.0.0.1:%d/vendor/dejavu-mono.woff2" % self.boot.port) as r:
            held = {chr(c) for c in TTFont(io.BytesIO(r.read())).getBestCmap()}
        self.assertEqual(sorted(table - held), [])
        self.assertEqual(sorted(held - table - set(LINE_DRAWING)), [])
        figures["font_characters"] = len(held)
        self.enter()
        self.at_menu()

        self.enter("L")
        self.wait_screen("BIG.BIN")
        self.assertIn("ZM.BIN", self.screen())
        self.assertIn("REPORT.TXT", self.screen())
        self.wait_prompt("Press <ENTER> to Continue...")
        self.enter()
        self.at_menu()

        # 1 MiB with 1K-XMODEM into the browser's downloads.
        self.enter("D BIG.BIN")
        self.wait_prompt("Enter a number : ")
        started = time.monotonic()
        self.enter("2")
        # The blocks of 1 MiB pass in a fraction of a second: a busy machine's look may come
        # after the last, and then there is nothing to picture.
        self.wait_for("the download running or done", lambda: self.receiving(200) or
                      self.panel().startswith("Received BIG.BIN"), timeout=120)
        if self.panel().startswith("Receiving "):
            self.shot("during-download.png")
        got = self.downloaded("BIG.BIN", len(BIG), timeout=120)
        figures["page_1mib_download_s"] = round(time.monotonic() - started, 2)
        self.assertEqual(got, BIG)
        self.wait_screen("Download Complete.")
        self.wait_prompt("Press <ENTER> to Continue...")
        self.assertEqual(self.panel(), "Received BIG.BIN, %d bytes" % len(BIG))
        self.assertTrue(self.focused(), "the keyboard is not in the terminal after the download")
        self.assertFalse(self.start_enabled())
        self.enter()
        self.at_menu()

        # Cancel stops a download: both sides say it failed, and nothing is saved.
        self.enter("D LONG.BIN")
        self.wait_prompt("Enter a number : ")
        self.enter("2")
        self.wait_for("the download running", lambda: self.receiving(20))
        self.driver.find_element(By.ID, "transfer-cancel").click()
        self.wait_screen("Download -- FAILED!! --")
        self.assertEqual(self.panel(), "Cancelled")
        self.wait_prompt("Press <ENTER> to Continue...")
        self.assertEqual(os.listdir(self.downloads), ["BIG.BIN"])
        self.enter()
        self.at_menu()

        # An upload from the file picker.
        send = os.path.join(self.local, "send.bin")
        with open(send, "wb") as f:
            f.write(UP)
        self.enter("U UP.BIN")
        self.wait_prompt("Enter a number : ")
        self.enter("2")
        self.wait_for("the page's call for a file", lambda: "choose the file" in
                      self.driver.find_element(By.ID, "transfer-state").text)
        self.assertTrue(self.start_enabled())
        self.driver.find_element(By.ID, "upload-file").send_keys(send)
        self.wait_screen("Upload Complete", timeout=90)
        self.wait_prompt("Press <ENTER> to Continue...")
        self.assertEqual(self.panel(), "Sent UP.BIN, %d bytes" % len(UP))
        self.assertTrue(self.focused(), "the keyboard is not in the terminal after the upload")
        with open(os.path.join(self.boot.path, "FILES", "UP.BIN"), "rb") as f:
            self.assertEqual(f.read(), UP)
        self.enter()
        self.at_menu()

        # ZMODEM: the host's batch file runs sz, the page answers with zmodem.js.
        self.enter("D ZM.BIN")
        self.wait_prompt("Enter a number : ")
        self.enter("3")
        self.assertEqual(self.downloaded("ZM.BIN", len(ZM), timeout=90), ZM)
        self.wait_prompt("Press <ENTER> to Continue...")
        self.assertEqual(self.panel(), "Received ZM.BIN, %d bytes" % len(ZM))
        # The protocol's last words went to the engine, not to the screen: from the host's
        # announcement to its prompt, the screen shows only the host's texts.
        after = self.screen().split("Ready to send ZM.BIN")[-1]
        self.shot("after-zmodem-download.png")
        self.assertNotRegex(after, r"\*|B0\d|OO|[\x00-\x08\x0b-\x1f]|[☺-♫↑↓→←]", after)
        self.assertNotRegex(after, r"(?m)^ *rz *$", after)
        self.enter()
        self.at_menu()

        # A ZMODEM upload: the batch file runs rz; the page sends the file still in its picker.
        self.enter("U ZUP.BIN")
        self.wait_prompt("Enter a number : ")
        self.enter("3")
        self.wait_for("the ZMODEM upload's end", lambda: self.panel() == "Sent ZUP.BIN, %d bytes" % len(UP),
                      timeout=90)
        self.wait_prompt("Press <ENTER> to Continue...")
        with open(os.path.join(self.boot.path, "FILES", "ZUP.BIN"), "rb") as f:
            self.assertEqual(f.read(), UP)
        self.enter()
        self.at_menu()

        # Log-off: the host hangs up.
        self.enter("G")
        self.wait_prompt("[R]eturn to Corvella?")
        self.enter("N")
        self.wait_for("NO CARRIER", lambda: self.status() == "NO CARRIER", timeout=harness.AFTER_CALL_S)
        self.assertTrue(self.driver.find_element(By.ID, "call-again").is_displayed())

        # A telnet caller holds the line: calling again from the page gets BUSY.
        holder = harness.Caller(self.telnet_port, telnet=True)
        self.callers.append(holder)
        holder.answered()
        self.driver.find_element(By.ID, "call-again").click()
        self.wait_for("BUSY", lambda: self.status() == "BUSY")
        self.assertTrue(self.focused(), "the keyboard is not in the terminal after Call again")
        self.assertEqual(self.panel(), "No transfer")  # the last call's panel is not left behind
        holder.log_on("Guest Caller guest")
        holder.past_bulletin()
        holder.menu()

        # The same download with lrzsz's rx, by the telnet caller on the same host, in this run.
        holder.line("D BIG.BIN")
        holder.expect("Enter a number : ")
        started = time.monotonic()
        holder.line("2")
        holder.expect("Begin your Download")
        self.assertEqual(transfer(holder, ["rx", "-c", "rx.bin"], self.local), 0)
        figures["rx_1mib_download_s"] = round(time.monotonic() - started, 2)
        with open(os.path.join(self.local, "rx.bin"), "rb") as f:
            self.assertEqual(f.read()[: len(BIG)], BIG)

        with open(os.path.join(SHOTS, "figures.json"), "w") as f:
            json.dump(figures, f, indent=1)
        print("figures:", json.dumps(figures), file=sys.stderr)


class PageOnAPhone(PageHost):
    """A phone (Chromium's mobile emulation): the screen takes the full width held upright and
    the full height held sideways; a tap gives it the keyboard; keys the host has no use for are
    not sent."""

    phone = (390, 844)

    def test_the_page_on_a_phone(self):
        self.start_host()
        self.open_browser()
        self.answered()
        self.type(Keys.ARROW_UP + Keys.ARROW_LEFT + Keys.HOME + Keys.PAGE_DOWN + Keys.F1 + Keys.DELETE)
        self.enter("Guest Caller guest")
        self.wait_prompt("Press <ENTER> to Continue...")
        self.assertIn("Enter First Name : Guest Caller guest\n", self.screen())
        self.enter()
        self.at_menu()
        self.assertGreaterEqual(self.assert_fills("screen-390x844.png"), 0.95)
        self.assertFalse(self.start_enabled())

        # Sideways: the panel goes beside the screen, which takes the height.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 844, "height": 390, "deviceScaleFactor": 3, "mobile": True,
            "screenOrientation": {"type": "landscapePrimary", "angle": 90}})
        self.wait_for("the page laid out sideways", lambda: self.driver.execute_script(
            "return document.body.className === 'beside' && innerWidth === 844"))
        time.sleep(0.3)  # the resize handler's layout
        height = self.driver.execute_script("return document.getElementById('terminal').getBoundingClientRect().height")
        self.assertGreaterEqual(height / 390, 0.9)
        self.assert_fills("screen-844x390.png")

        # A tap on the screen after the keyboard went elsewhere brings it back.
        self.driver.execute_script("document.activeElement.blur()")
        self.assertFalse(self.focused())
        self.driver.find_element(By.ID, "screen-area").click()
        self.assertTrue(self.focused())
        self.enter("X")
        self.wait_prompt("Select One (? for Help) :")


class PageOverTls(Browser):
    """Came by https (a certificate made here, taken by the browser as it is), the page calls
    over wss; the line speaks nothing else on its port."""

    extra_lines = ("WEBTLS:CERT.PEM,KEY.PEM",)
    scheme = "https"
    browser_flags = ("--ignore-certificate-errors",)

    def test_the_page_calls_over_wss(self):
        harness.make_certificate(os.path.join(self.boot.path, "CERT.PEM"),
                                 os.path.join(self.boot.path, "KEY.PEM"))
        self.start_host()
        self.open_browser()
        self.answered()
        self.assertEqual(self.driver.execute_script("return location.protocol"), "https:")
        self.shot("over-https.png")


# A page of another site that tries to open the line from inside its visitor's browser.
FOREIGN_PAGE = """<!DOCTYPE html><html><body><script>
window.result = "pending";
const ws = new WebSocket("ws://127.0.0.1:%d/line", "corvella");
ws.onopen = () => { window.result = "open"; ws.close(); };
ws.onerror = () => { if (window.result === "pending") window.result = "refused"; };
</script></body></html>
"""


class ForeignPage(Browser):
    """A page served from another origin cannot open the line; the operator's WEBORIGIN: lets
    one origin (a reverse proxy's) in."""

    def setUp(self):
        super().setUp()
        self.site_port = harness.free_port()
        self.boot.write("CORVELLA.CFG", self.boot.read("CORVELLA.CFG")
                        + "WEBORIGIN:http://localhost:%d\n" % self.site_port)
        site = os.path.join(self.local, "site")
        os.mkdir(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write(FOREIGN_PAGE % self.boot.port)
        self.site = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                                      str(self.site_port)], cwd=site,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        self.site.kill()
        self.site.wait()
        super().tearDown()

    def attempt(self, url):
        self.driver.get(url)
        return self.wait_for("the WebSocket's end", lambda: (
            self.driver.execute_script("return window.result") or "pending") != "pending" and
            self.driver.execute_script("return window.result"))

    def test_a_page_of_another_origin_cannot_open_the_line(self):
        self.start_host()
        self.open_browser()
        harness.wait_listening(self.site_port)
        self.assertEqual(self.attempt("http://127.0.0.1:%d/" % self.site_port), "refused")
        # The origin the operator allowed (the same site under another name) opens it.
        self.assertEqual(self.attempt("http://localhost:%d/" % self.site_port), "open")


if __name__ == "__main__":
    harness.main()
