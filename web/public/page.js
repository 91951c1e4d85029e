// The caller's page: an 80 x 25 terminal on the host's line (/line, a WebSocket of the caller's
// bytes), the host's CP437 drawn as its characters, and the transfers the host announces run by
// the page itself: XMODEM in its three forms, ZMODEM when the host's batch file runs sz or rz.
import { cp437Decode, cp437EncodeKeys } from "./cp437.js";
import { XmodemLink, xmodemReceive, xmodemSend, xmodemMessages } from "./xmodem.js";

const $ = (id) => document.getElementById(id);
const statusBox = $("status"), callAgain = $("call-again");
const panel = $("transfer"), stateText = $("transfer-state"), messageText = $("transfer-message");
const uploadFile = $("upload-file"), startButton = $("transfer-start"), cancelButton = $("transfer-cancel");

const term = new Terminal({
  cols: 80,
  rows: 25,
  scrollback: 1000,
  cursorBlink: true,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
  fontSize: 16,
  theme: { background: "#000000", foreground: "#c0c0c0" },
});
term.open($("terminal"));
term.focus();

let socket = null;
let mode = "terminal"; // terminal, xmodem (an engine has the line), zmodem (a session has it)
let received = 0; // bytes of this call, to tell a BUSY line from a call
let busy = false;

function setStatus(text, cls) {
  statusBox.textContent = text;
  statusBox.className = cls;
  callAgain.hidden = cls === "connecting" || cls === "online";
}

function sendBytes(bytes) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return false;
  socket.send(bytes);
  return true;
}

// ---- The host's texts that announce a transfer.

const recent = { text: "" }; // the last of what the terminal showed, one character a byte
let announced = null; // { direction, name, size, blockSize } of the last "Ready to" text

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
    t = t.slice(m.index + m[0].length);
  }
  if ((m = /Ready to receive (\S+) \r\n/.exec(t))) {
    announced = { direction: "up", name: m[1], external: true };
    t = t.slice(m.index + m[0].length);
  }
  recent.text = t;
  if (announced && !announced.external) {
    const begin = announced.direction === "down" ? "Begin your Download" : "Begin your Upload";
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

const sentry = new Zmodem.Sentry({
  to_terminal: (octets) => toTerminal(octets),
  sender: (octets) => sendBytes(Uint8Array.from(octets)),
  on_detect: (detection) => zmodemStart(detection.confirm()),
  on_retract: () => {},
});

function fromLine(bytes) {
  received += bytes.length;
  if (mode === "xmodem") transfer.link.push(bytes);
  else sentry.consume(bytes);
}

// ---- The transfer panel.

let transfer = null; // { kind, link, cancelled, started, bytes }

function progress(blocks, bytes) {
  if (blocks >= 0) $("transfer-blocks").textContent = String(blocks);
  if (bytes >= 0) {
    $("transfer-bytes").textContent = String(bytes);
    const seconds = (performance.now() - transfer.started) / 1000;
    $("transfer-rate").textContent = seconds > 0 ? String(Math.round(bytes / seconds)) : "0";
  }
}

function panelOpen(text) {
  panel.className = "active";
  stateText.textContent = text;
  messageText.textContent = "";
  progress(0, 0);
  cancelButton.disabled = false;
  startButton.disabled = true;
}

function panelClose(text) {
  panel.className = "idle";
  stateText.textContent = text;
  cancelButton.disabled = true;
  startButton.disabled = false;
}

// The browser's download of a received file.
function saveFile(name, parts) {
  const blob = new Blob(parts, { type: "application/octet-stream" });
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// The line is the terminal's again; what the engine did not read is shown.
function backToTerminal(text) {
  const link = transfer && transfer.link;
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
  panelOpen(`Receiving ${a.name} (${a.size} bytes) with ${a.blockSize === 1024 ? "1K-XModem" : "XModem"}`);
  const { result, data } = await xmodemReceive(transfer.link, xmodemOptions());
  // XMODEM fills the last block; the announced size is the file's.
  if (result === 0) saveFile(a.name, [data.subarray(0, Math.min(a.size, data.length))]);
  backToTerminal(result === 0 ? `Received ${a.name}` : `Download failed: ${xmodemMessages[result]}`);
}

// The host waits for the caller's program; the page waits for a file from the picker (or takes
// the one already picked).
function xmodemUpload(a) {
  mode = "xmodem";
  transfer = { kind: "xmodem", link: new XmodemLink(sendBytes), cancelled: false, started: performance.now(),
               waitingForFile: true, announced: a };
  panelOpen(`Upload of ${a.name}: choose the file to send`);
  startButton.disabled = false;
  if (uploadFile.files.length) xmodemUploadFile(uploadFile.files[0]);
}

async function xmodemUploadFile(file) {
  const a = transfer.announced;
  transfer.waitingForFile = false;
  startButton.disabled = true;
  stateText.textContent = `Sending ${file.name} as ${a.name} (${file.size} bytes) with ${a.blockSize === 1024 ? "1K-XModem" : "XModem"}`;
  const data = new Uint8Array(await file.arrayBuffer());
  transfer.started = performance.now();
  const result = await xmodemSend(a.blockSize, data, transfer.link, xmodemOptions());
  backToTerminal(result === 0 ? `Sent ${a.name}` : `Upload failed: ${xmodemMessages[result]}`);
}

// A session that sz (the host sends) or rz (the host receives) opened.
function zmodemStart(session) {
  mode = "zmodem";
  transfer = { kind: "zmodem", session, cancelled: false, started: performance.now(), bytes: 0 };
  const sessionEnded = new Promise((resolve) => session.on("session_end", resolve));
  if (session.type === "receive") {
    panelOpen("Receiving with ZModem");
    let saved = null;
    session.on("offer", (xfer) => {
      const details = xfer.get_details();
      stateText.textContent = `Receiving ${details.name} (${details.size} bytes) with ZModem`;
      xfer.on("input", (payload) => {
        transfer.bytes += payload.length;
        progress(-1, transfer.bytes);
      });
      xfer.accept().then((payloads) => {
        saveFile(details.name, payloads.map((p) => Uint8Array.from(p)));
        saved = details.name;
      });
    });
    sessionEnded.then(() => backToTerminal(saved ? `Received ${saved}` : "ZModem download ended"));
    session.start();
  } else {
    panelOpen("Upload with ZModem: choose the file to send");
    transfer.waitingForFile = true;
    startButton.disabled = false;
    sessionEnded.then(() => backToTerminal(transfer && transfer.sent ? `Sent ${transfer.sent}` : "ZModem upload ended"));
    if (uploadFile.files.length) zmodemUploadFile(uploadFile.files[0]);
  }
}

function zmodemUploadFile(file) {
  const t = transfer;
  t.waitingForFile = false;
  startButton.disabled = true;
  stateText.textContent = `Sending ${file.name} (${file.size} bytes) with ZModem`;
  Zmodem.Browser.send_files(t.session, [file], {
    on_progress: (_f, _x, piece) => {
      t.bytes += piece.length;
      progress(-1, t.bytes);
    },
    on_file_complete: () => { t.sent = file.name; },
  }).then(() => t.session.close(), (e) => { messageText.textContent = String(e); });
}

function startPicked() {
  const file = uploadFile.files[0];
  if (!transfer || !transfer.waitingForFile) {
    // Nothing announced: take the line for an XMODEM download by hand.
    if (mode === "terminal") xmodemDownload({ name: "DOWNLOAD.BIN", size: Infinity, blockSize: 1024 });
    return;
  }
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
    backToTerminal("ZModem transfer cancelled");
  } else if (transfer.waitingForFile) {
    // No engine runs yet: tell the host's receiver as an engine would.
    transfer.link.transmit([0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8, 8, 8, 8]);
    backToTerminal("Upload cancelled");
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
  ws.onopen = () => setStatus("Online", "online");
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
      else backToTerminal("The line went away");
    }
    if (!busy) setStatus("NO CARRIER", "gone");
  };
}

callAgain.addEventListener("click", () => {
  term.reset();
  dial();
});

// For tests and for the curious: the screen as drawn, one line a row.
window.corvellaPage = {
  screenText: () => Array.from(document.querySelectorAll("#terminal .xterm-rows > div"),
    (row) => row.textContent.replace(/\u00a0/g, " ")).join("\n"),
};

dial();
