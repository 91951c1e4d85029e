// The page's code page 437 against Python's codec of it, and the keys a caller types.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cp437ToUnicode, cp437Decode, cp437EncodeKeys } from "../public/cp437.js";

test("bytes 128-255 decode as Python's cp437 codec decodes them", () => {
  const reference = execFileSync("python3", ["-c",
    "import sys; sys.stdout.write(bytes(range(128, 256)).decode('cp437'))"], { encoding: "utf8" });
  assert.equal(cp437Decode(Uint8Array.from({ length: 128 }, (_, i) => 128 + i)), reference);
});

test("every byte has its own character; the PC's pictures below 32 but for what a terminal acts on", () => {
  assert.equal(new Set(cp437ToUnicode).size, 256);
  for (let b = 32; b < 127; b++) assert.equal(cp437ToUnicode[b].charCodeAt(0), b);
  const controls = [0, 7, 8, 9, 10, 12, 13, 27]; // NUL, BEL, BS, HT, LF, FF, CR, ESC
  for (const b of controls) assert.equal(cp437ToUnicode[b].charCodeAt(0), b);
  const pictures = "☺☻♥♦♣♠♂♫☼►◄↕‼¶§▬↨↑↓→∟↔▲▼⌂";
  const drawn = [...Array(32).keys(), 127].filter((b) => !controls.includes(b)).map((b) => cp437ToUnicode[b]);
  assert.equal(drawn.join(""), pictures);
});

test("box and block characters", () => {
  // A framed box with a shaded and a full block, as the host draws them.
  const drawn = cp437Decode(Uint8Array.from([0xc9, 0xcd, 0xbb, 0x0d, 0x0a, 0xba, 0xb0, 0xdb, 0xba]));
  assert.equal(drawn, "╔═╗\r\n║░█║");
});

test("keys: as a terminal sends them", () => {
  const cases = [
    { typed: "Sam\r", bytes: [0x53, 0x61, 0x6d, 0x0d], why: "printable as typed, Enter is CR" },
    { typed: "\x7f", bytes: [8], why: "Backspace is 8" },
    { typed: "\x18", bytes: [0x18], why: "Ctrl-X (the caller's cancel) passes" },
    { typed: "\t\x01\x1b", bytes: [9, 1, 0x1b], why: "control characters as themselves, not as pictures" },
    { typed: "♥⌂", bytes: [3, 0x7f], why: "a picture pasted is its byte" },
    { typed: "é½░", bytes: [0x82, 0xab, 0xb0], why: "CP437 letters and graphics as their bytes" },
    { typed: "a€b😀c", bytes: [0x61, 0x62, 0x63], why: "characters CP437 lacks are not sent" },
  ];
  for (const c of cases) assert.deepEqual([...cp437EncodeKeys(c.typed)], c.bytes, c.why);
});
