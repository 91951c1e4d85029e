// The caller's page: an 80 x 25 terminal on the host's line (/line, a WebSocket of the caller's
// bytes), the host's CP437 drawn as its characters, and the transfers the host announces run by
// the page itself: XMODEM in its three forms, ZMODEM when the host's batch file runs sz or rz.
import { cp437Decode, cp437EncodeKeys } from "./cp437.js";
import { XM, XmodemLink, xmodemReceive, xmodemSend, xmodemMessages } from "./xmodem.js";

const $ = (id) => document.getElementById(id);
const statusBox = $("status"), callAgain = $("call-again");
const panel = $("transfer"), stateText = $("transfer-state"), messageText = $("transfer-message");
const uploadFile = $("upload-file"), startButton = $("transfer-start"), cancelButton = $("transfer-cancel");
const area = $("screen-area"), box = $("terminal"), bar = $("bar");

// The terminal measures its cells once its font is there; a font that does not come leaves the
// browser's monospace.
const fontFamily = "Corvella DejaVu Mono";
try {
  await document.fonts.load(`16px "${fontFamily}"`, "\u2588\u2665");
} catch (e) { /* drawn in the fallback */ }

const term = new Terminal({
  cols: 80,
  rows: 25,
  scrollback: 1000,
  cursorBlink: true,
  fontFamily: `"${fontFamily}", monospace`,
  fontSize: 16,
  lineHeight: 1,
  letterSpacing: 0,
  fontWeightBold: "normal", // bright, as on the PC's screen: colour, not a bolder face
  theme: {
    background: "#000000", foreground: "#aaaaaa", cursor: "#aaaaaa",
    black: "#000000", red: "#aa0000", green: "#00aa00", yellow: "#aa5500",
    blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
    brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55", brightYellow: "#ffff55",
    brightBlue: "#5555ff", brightMagenta: "#ff55ff", brightCyan: "#55ffff", brightWhite: "#ffffff",
  },
});
term.open(box);

// ---- The screen fills the window: the largest whole font size whose 80 x 25 cells fit, then
// scaled the rest of the way. The status and the transfer panel go below the screen, or beside
// it when that leaves the screen larger (a landscape phone).

function screenSize() {
  const s = box.querySelector(".xterm-screen");
  return [s.offsetWidth, s.offsetHeight];
}

function scaleIn(width, height) {
  const [w, h] = screenSize();
  return Math.min(width / w, height / h);
}

// Where the bar goes is chosen again only when the window or the bar's own size changes. The
// screen's proportions differ a little from one font size to the next (cells are whole pixels),
// so a choice made again after the font size it chose can come out the other way; and the
// bar's observer, seeing the bar move, would call fit again: the page flipped between the two
// every frame, which took a third of its time and doubled a transfer's round trip.
let placed = { key: "", layout: "below" };

function fit() {
  const width = document.documentElement.clientWidth, height = document.documentElement.clientHeight;
  document.body.className = "below";
  const barHeight = bar.offsetHeight;
  const below = scaleIn(width, height - barHeight);
  document.body.className = "beside";
  const barWidth = bar.offsetWidth;
  const beside = scaleIn(width - barWidth, height);
  const key = `${width} ${height} ${barWidth} ${barHeight}`;
  if (key !== placed.key) placed = { key, layout: beside > below * 1.05 ? "beside" : "below" };
  document.body.className = placed.layout;
  const aw = area.clientWidth, ah = area.clientHeight;
  const size = Math.max(4, Math.floor(term.options.fontSize * scaleIn(aw, ah)));
  if (size !== term.options.fontSize) term.options.fontSize = size;
  const scale = scaleIn(aw, ah);
  const [w, h] = screenSize();
  box.style.transform = `scale(${scale})`;
  box.style.left = `${Math.max(0, (aw - w * scale) / 2)}px`;
  box.style.top = `${Math.max(0, (ah - h * scale) / 2)}px`;
}
fit();
window.addEventListener("resize", fit);
new ResizeObserver(fit).observe(bar);
term.focus();

// The screen follows what the host writes unless the caller scrolled back himself (the wheel, a
// finger). When the font size changes (the window's size, the panel's) the browser moves the
// terminal's scroll position, which the terminal measures in the old line height and takes for
// the caller scrolling back: the host's next lines would be written below the window's edge.
const following = { callerAt: -Infinity, scrolledBack: false };
for (const type of ["wheel", "touchmove"])
  area.addEventListener(type, () => { following.callerAt = performance.now(); }, { capture: true, passive: true });
box.querySelector(".xterm-viewport").addEventListener("scroll", () => {
  const b = term.buffer.active;
  if (b.viewportY === b.baseY) following.scrolledBack = false;
  else if (performance.now() - following.callerAt < 500) following.scrolledBack = true;
  else if (!following.scrolledBack) term.scrollToBottom();
});

// Keys the host has no use for are not sent: arrows, Home/End, PgUp/PgDn, Insert/Delete, F-keys.
const unusedKeys = /^(Arrow|Page|Home$|End$|Insert$|Delete$|F\d+$)/;
term.attachCustomKeyEventHandler((ev) => !unusedKeys.test(ev.key));

let socket = null;
let mode = "terminal"; // terminal, xmodem (an engine has the line), zmodem (a session has it)
let received = 0; // bytes of this call, to tell a BUSY line from a call
let busy = false;

function setStatus(text, cls) {
  statusBox.textContent = text;
  statusBox.className = cls;
  callAgain.hidden = cls === "connecting" || cls === "ringing" || cls === "online";
}

// The modem's dots while it rings; anything else is the host's answer.
function ringing(bytes) {
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b !== 0x2e && b !== 0x0d && b !== 0x0a) {
      setStatus("Online", "online");
      return;
    }
  }
}

function sendBytes(bytes) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return false;
  socket.send(bytes);
  return true;
}

// ---- The host's texts that announce a transfer.

const recent = { text: "" }; // the last of what the terminal showed, one character a byte
let announced = null; // { direction, name, size, blockSize } of the last "Ready to" text
let external = null; // the last announcement of an external protocol: the host's name for ZMODEM

function watch(bytes) {
  let t = recent.text;
  for (let i = 0; i < bytes.length; i++) t += String.fromCharCode(bytes[i]);
  if (t.length > 800) t = t.slice(-800);
  let m;
  if ((m = /Ready to send (\S+) : (\d+) bytes; \d+ (1K-XModem|XModem) blocks/.exec(t))) {
    announced = { direction: "down", name: m[1], size: Number(m[2]), blockSize: m[3] === "1K-XModem" ? 1024 : 128 };
    t = t.slice(m.index + m[0].length);
  }
  if ((m = /Ready to receive (\S+) using (1K-XModem|XModem\/Xmodem CRC)/.exec(t))) {
    announced = { direction: "up", name: m[1], blockSize: m[2] === "1K-XModem" ? 1024 : 128 };
    t = t.slice(m.index + m[0].length);
  }
  if ((m = /Ready to send (\S+) \((\d+) bytes\)/.exec(t))) {
    announced = { direction: "down", name: m[1], size: Number(m[2]), external: true };
    external = announced;
    t = t.slice(m.index + m[0].length);
  }
  if ((m = /Ready to receive (\S+) \r\n/.exec(t))) {
    announced = { direction: "up", name: m[1], external: true };
    external = announced;
    t = t.slice(m.index + m[0].length);
  }
  recent.text = t;
  if (announced && !announced.external) {
    // The whole text: its "C" of CTRL-X is no receiver's request for the engine.
    const begin = `Begin your ${announced.direction === "down" ? "Download" : "Upload"}... (CTRL-X to Abort)`;
    const at = t.indexOf(begin);
    if (at >= 0) {
      recent.text = t.slice(at + begin.length);
      const a = announced;
      announced = null;
      return a;
    }
  }
  return null;
}

// ---- Terminal output: everything that is neither XMODEM nor ZMODEM.

function toTerminal(bytes) {
  if (!(bytes instanceof Uint8Array)) bytes = Uint8Array.from(bytes);
  if (bytes.length === 0) return;
  term.write(cp437Decode(bytes));
  const start = watch(bytes);
  if (start && start.direction === "down") xmodemDownload(start);
  else if (start) xmodemUpload(start);
}

// The sentry hands the bytes in which it found a session's first header to the terminal as
// well: what came before the header is drawn, the header (and sz's "rz\r" before it) is not.
let headerFollows = false;

function beforeZmodemHeader(octets) {
  for (let i = 0; i + 1 < octets.length; i++) {
    if (octets[i] !== 0x2a || octets[i + 1] !== 0x18) continue; // "*" ZDLE
    let start = i > 0 && octets[i - 1] === 0x2a ? i - 1 : i;
    if (start >= 3 && octets[start - 3] === 0x72 && octets[start - 2] === 0x7a && octets[start - 1] === 0x0d) start -= 3;
    return octets.slice(0, start);
  }
  return []; // the rest of a header whose start came before
}

// sz's "rz\r" and its first header may come in messages of their own: a "rz\r" that ends what
// came waits a moment, and is not drawn when the header follows.
const rzBytes = [0x72, 0x7a, 0x0d];
let rzHeld = null; // the timer that draws it after all

function endsWithRz(octets) {
  const n = octets.length;
  return n >= 3 && octets[n - 3] === 0x72 && octets[n - 2] === 0x7a && octets[n - 1] === 0x0d;
}

function rzRelease(draw) {
  if (!rzHeld) return;
  clearTimeout(rzHeld);
  rzHeld = null;
  if (draw) toTerminal(rzBytes);
}

const sentry = new Zmodem.Sentry({
  to_terminal: (octets) => {
    if (headerFollows) {
      headerFollows = false;
      octets = beforeZmodemHeader(octets);
      rzRelease(false);
    } else {
      rzRelease(true);
    }
    if (endsWithRz(octets)) {
      octets = octets.slice(0, octets.length - 3);
      rzHeld = setTimeout(() => rzRelease(true), 300);
    }
    toTerminal(octets);
  },
  sender: (octets) => sendBytes(Uint8Array.from(octets)),
  on_detect: (detection) => {
    headerFollows = true;
    zmodemStart(detection.confirm());
  },
  on_retract: () => {},
});

function fromLine(bytes) {
  received += bytes.length;
  if (statusBox.className === "ringing") ringing(bytes);
  if (mode === "xmodem") transfer.link.push(bytes);
  else sentry.consume(bytes);
}

// ---- The transfer panel.

let transfer = null; // { kind, link, cancelled, started, bytes }

const blockForm = (size) => (size === 1024 ? "1K-XModem" : "XModem");

// The panel's figures, drawn ten times a second at most: an engine reports every block.
const shown = { blocks: 0, bytes: 0, at: 0 };

function progress(blocks, bytes) {
  if (blocks >= 0) shown.blocks = blocks;
  if (bytes >= 0) shown.bytes = bytes;
  const now = performance.now();
  if (now - shown.at >= 100 || (blocks === 0 && bytes === 0)) showProgress(now);
}

function showProgress(now = performance.now()) {
  shown.at = now;
  $("transfer-blocks").textContent = String(shown.blocks);
  $("transfer-bytes").textContent = String(shown.bytes);
  const seconds = transfer ? (now - transfer.started) / 1000 : 0;
  if (transfer) $("transfer-rate").textContent = seconds > 0 ? String(Math.round(shown.bytes / seconds)) : "0";
}

function panelOpen(text, kind) {
  panel.className = `active ${kind}`;
  stateText.textContent = text;
  messageText.textContent = "";
  progress(0, 0);
  cancelButton.disabled = false;
  startButton.disabled = true;
}

// Start is for a transfer the host announced that waits for the caller's file.
function panelClose(text) {
  panel.className = `idle ${panel.className.includes("zmodem") ? "zmodem" : ""}`;
  stateText.textContent = text;
  cancelButton.disabled = true;
  startButton.disabled = true;
}

function panelReset() {
  panel.className = "idle";
  stateText.textContent = "No transfer";
  messageText.textContent = "";
  shown.blocks = shown.bytes = 0;
  for (const id of ["transfer-blocks", "transfer-bytes", "transfer-rate"]) $(id).textContent = "0";
  cancelButton.disabled = true;
  startButton.disabled = true;
}

// The words for how an XMODEM transfer ended.
function xmodemOutcome(result, done) {
  if (result === 0) return done;
  if (result === XM.userCancelled) return "Cancelled";
  return `Failed: ${xmodemMessages[result]}`;
}

// The browser's download of a received file: its parts, cut to size bytes when that is less
// (the fill of XMODEM's last block). The bytes saved.
function saveFile(name, parts, size = Infinity) {
  let total = 0;
  const kept = [];
  for (const p of parts) {
    if (total + p.length > size) {
      kept.push(p.subarray(0, size - total));
      total = size;
      break;
    }
    kept.push(p);
    total += p.length;
  }
  const blob = new Blob(kept, { type: "application/octet-stream" });
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  return total;
}

// The line is the terminal's again; what the engine did not read is shown.
function backToTerminal(text) {
  const link = transfer && transfer.link;
  showProgress();
  mode = "terminal";
  transfer = null;
  panelClose(text);
  if (link) sentry.consume(link.rest());
  term.focus();
}

function xmodemOptions() {
  return {
    onStatus: (blocks, bytes, text) => {
      progress(blocks, bytes);
      if (text !== null && text !== undefined) messageText.textContent = text;
    },
    abortRequested: () => transfer.cancelled,
  };
}

async function xmodemDownload(a) {
  mode = "xmodem";
  transfer = { kind: "xmodem", link: new XmodemLink(sendBytes), cancelled: false, started: performance.now() };
  panelOpen(`Receiving ${a.name} (${a.size} bytes) with ${blockForm(a.blockSize)}`, "xmodem");
  const { result, parts } = await xmodemReceive(transfer.link, xmodemOptions());
  // XMODEM fills the last block; the announced size is the file's.
  let size = 0;
  if (result === 0) size = saveFile(a.name, parts, a.size);
  backToTerminal(xmodemOutcome(result, `Received ${a.name}, ${size} bytes`));
}

// The host waits for the caller's program; the page waits for a file from the picker (or takes
// the one already picked).
function xmodemUpload(a) {
  mode = "xmodem";
  transfer = { kind: "xmodem", link: new XmodemLink(sendBytes), cancelled: false, started: performance.now(),
               waitingForFile: true, announced: a };
  panelOpen(`Upload of ${a.name}: choose the file to send`, "xmodem");
  startButton.disabled = false;
  if (uploadFile.files.length) xmodemUploadFile(uploadFile.files[0]);
}

async function xmodemUploadFile(file) {
  const a = transfer.announced;
  transfer.waitingForFile = false;
  startButton.disabled = true;
  stateText.textContent = `Sending ${file.name} as ${a.name} (${file.size} bytes) with ${blockForm(a.blockSize)}`;
  const data = new Uint8Array(await file.arrayBuffer());
  transfer.started = performance.now();
  const result = await xmodemSend(a.blockSize, data, transfer.link, xmodemOptions());
  backToTerminal(xmodemOutcome(result, `Sent ${a.name}, ${data.length} bytes`));
}

// A session that sz (the host sends) or rz (the host receives) opened.
// The host's name of the file (from its announcement), else the one the other end sends.
function zmodemName(direction, fallback) {
  const a = external && external.direction === direction ? external.name : fallback;
  external = null;
  return a;
}

function zmodemStart(session) {
  mode = "zmodem";
  const t = { kind: "zmodem", session, cancelled: false, started: performance.now(), bytes: 0, outcome: null };
  transfer = t;
  const sessionEnded = new Promise((resolve) => session.on("session_end", resolve));
  if (session.type === "receive") {
    const name = zmodemName("down", null);
    panelOpen(`Receiving ${name || "a file"} with ZModem`, "zmodem");
    session.on("offer", (xfer) => {
      const details = xfer.get_details();
      const as = name || details.name;
      stateText.textContent = `Receiving ${as} (${details.size} bytes) with ZModem`;
      xfer.on("input", (payload) => {
        t.bytes += payload.length;
        progress(-1, t.bytes);
      });
      xfer.accept().then((payloads) => {
        const size = saveFile(as, payloads.map((p) => Uint8Array.from(p)));
        t.outcome = `Received ${as}, ${size} bytes`;
      });
    });
    sessionEnded.then(() => {
      if (transfer === t) backToTerminal(t.outcome || (session.aborted() ? "Failed: the host ended the transfer" : "Nothing received"));
    });
    session.start();
  } else {
    t.name = zmodemName("up", null);
    panelOpen(`Upload${t.name ? ` of ${t.name}` : ""} with ZModem: choose the file to send`, "zmodem");
    t.waitingForFile = true;
    startButton.disabled = false;
    sessionEnded.then(() => {
      if (transfer === t) backToTerminal(t.outcome || (session.aborted() ? "Failed: the host ended the transfer" : "Nothing sent"));
    });
    if (uploadFile.files.length) zmodemUploadFile(uploadFile.files[0]);
  }
}

function zmodemUploadFile(file) {
  const t = transfer;
  t.waitingForFile = false;
  startButton.disabled = true;
  stateText.textContent = `Sending ${file.name}${t.name ? ` as ${t.name}` : ""} (${file.size} bytes) with ZModem`;
  t.started = performance.now();
  Zmodem.Browser.send_files(t.session, [file], {
    on_progress: (_f, _x, piece) => {
      t.bytes += piece.length;
      progress(-1, t.bytes);
    },
    on_file_complete: () => { t.outcome = `Sent ${t.name || file.name}, ${file.size} bytes`; },
  }).then(() => t.session.close(), (e) => { t.outcome = `Failed: ${e}`; });
}

function startPicked() {
  const file = uploadFile.files[0];
  if (!transfer || !transfer.waitingForFile) return; // nothing announced waits for a file
  if (!file) {
    messageText.textContent = "Choose a file first";
    return;
  }
  if (transfer.kind === "zmodem") zmodemUploadFile(file);
  else xmodemUploadFile(file);
}

function cancelTransfer() {
  if (!transfer) return;
  transfer.cancelled = true;
  messageText.textContent = "Cancelling";
  if (transfer.kind === "zmodem") {
    try { transfer.session.abort(); } catch (e) { /* the session had ended */ }
    backToTerminal("Cancelled");
  } else if (transfer.waitingForFile) {
    // No engine runs yet: tell the host's receiver as an engine would.
    transfer.link.transmit([0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8, 8, 8, 8]);
    backToTerminal("Cancelled");
  } else {
    transfer.link.stop();
  }
}

uploadFile.addEventListener("change", () => {
  if (transfer && transfer.waitingForFile && uploadFile.files.length) startPicked();
});
startButton.addEventListener("click", startPicked);
cancelButton.addEventListener("click", cancelTransfer);

// ---- Keys: what a terminal sends.

term.onData((data) => {
  if (mode !== "terminal") {
    if (data === "\x18") cancelTransfer(); // Ctrl-X
    return;
  }
  const bytes = cp437EncodeKeys(data);
  if (bytes.length) sendBytes(bytes);
});

// ---- The call.

function dial() {
  if (socket) return;
  received = 0;
  busy = false;
  setStatus("Connecting", "connecting");
  const url = `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/line`;
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  socket = ws;
  ws.onopen = () => setStatus("Ringing", "ringing");
  ws.onmessage = (ev) => {
    if (typeof ev.data === "string") {
      // The front's word for a line that is taken.
      if (ev.data.trim() === "BUSY") {
        busy = true;
        setStatus("BUSY", "busy");
      }
      return;
    }
    const bytes = new Uint8Array(ev.data);
    // A line that is taken says BUSY as its first and only words.
    if (received === 0 && /^BUSY\r?\n?$/.test(String.fromCharCode(...bytes.subarray(0, 8)))) {
      busy = true;
      setStatus("BUSY", "busy");
      received += bytes.length;
      return;
    }
    fromLine(bytes);
  };
  ws.onclose = () => {
    socket = null;
    if (transfer) {
      if (transfer.link) transfer.link.hangUp();
      else backToTerminal("Failed: the line went away");
    }
    if (!busy) setStatus("NO CARRIER", "gone");
  };
}

callAgain.addEventListener("click", () => {
  term.reset();
  panelReset();
  external = null;
  announced = null;
  recent.text = "";
  dial();
  term.focus();
});
// A tap on the screen is for the keyboard (on a phone it opens the on-screen one).
area.addEventListener("click", () => term.focus());

// For tests and for the curious: the screen as drawn, one line a row.
window.corvellaPage = {
  screenText: () => Array.from(document.querySelectorAll("#terminal .xterm-rows > div"),
    (row) => row.textContent.replace(/\u00a0/g, " ")).join("\n"),
  // The first line on the screen, and the first it shows when it follows the host.
  scrollPosition: () => [term.buffer.active.viewportY, term.buffer.active.baseY],
};

dial();
