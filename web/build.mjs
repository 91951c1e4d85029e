// Puts the files the page takes from npm packages (installed by npm ci from package-lock.json)
// into public/vendor/, cuts the terminal's font down to the characters the page draws, makes the
// favicon, and writes a gzip copy (NAME.gz) beside every text file of the page, so that public/
// alone is the page: served as it is, installed as it is. The host sends the .gz to a browser that
// accepts gzip.
//
//   node build.mjs [PYTHON3]    PYTHON3: the python3 with fontTools and brotli (default python3)
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync, gzipSync, constants } from "node:zlib";
import { cp437ToUnicode } from "./public/cp437.js";

const here = dirname(fileURLToPath(import.meta.url));
const pub = join(here, "public");
const vendor = join(pub, "vendor");
const files = [
  ["@xterm/xterm/lib/xterm.js", "xterm.js"],
  ["@xterm/xterm/css/xterm.css", "xterm.css"],
  ["@xterm/xterm/LICENSE", "xterm.LICENSE"],
  ["zmodem.js/dist/zmodem.js", "zmodem.js"],
  ["zmodem.js/LICENSE", "zmodem.LICENSE"],
  ["@fontsource/dejavu-mono/LICENSE", "dejavu-mono.LICENSE"],
];
mkdirSync(vendor, { recursive: true });
for (const [from, to] of files) copyFileSync(join(here, "node_modules", from), join(vendor, to));

// ---- The terminal's font: of DejaVu Mono's 3000-odd glyphs only those the terminal can draw.
// Everything it shows comes through the CP437 table (the controls it acts on are not drawn);
// besides that the terminal itself draws the VT100 line-drawing set after ESC ( 0, whose boxes
// are mostly CP437's (DejaVu has no scan lines and control pictures: those stay the font's empty
// box, as with the whole font). The status and the panel are in the page's sans-serif. A
// character left out would still show, in the browser's monospace.

const lineDrawing = "◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·";
const drawn = new Set([...cp437ToUnicode.filter((ch) => ch >= " "), ...lineDrawing]);
const unicodes = [...drawn].map((ch) => ch.codePointAt(0).toString(16)).join(",");
const subset = spawnSync(process.argv[2] ?? "python3", ["-m", "fontTools.subset",
  join(here, "node_modules/@fontsource/dejavu-mono/files/dejavu-mono-latin-400-normal.woff2"),
  `--unicodes=${unicodes}`, "--notdef-outline", "--flavor=woff2",
  `--output-file=${join(vendor, "dejavu-mono.woff2")}`, "--drop-tables+=FFTM"], { stdio: "inherit" });
if (subset.status !== 0) {
  console.error("build.mjs: the font subset failed (python3 with fontTools and brotli: scripts/install-deps)");
  process.exit(1);
}

// ---- The favicon: a 32 x 32 PNG in an ICO, drawn here (a block cursor after a "C" on blue).

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

function pngChunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

function faviconPng(size) {
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4); // filter byte 0, then RGBA
    for (let x = 0; x < size; x++) {
      const dx = x - 12.5, dy = y - 15.5, r = Math.hypot(dx, dy);
      const ring = r >= 6.5 && r <= 10.5 && !(dx > 3 && Math.abs(dy) < 5);
      const cursor = x >= 23 && x <= 28 && y >= 21 && y <= 25;
      const edge = x === 0 || y === 0 || x === size - 1 || y === size - 1;
      const [R, G, B] = ring ? [0xf0, 0xf0, 0xf0] : cursor ? [0xff, 0xb0, 0x20] : edge ? [0x30, 0x50, 0x90] : [0x10, 0x20, 0x60];
      row.writeUInt32BE(((R << 24) | (G << 16) | (B << 8) | 0xff) >>> 0, 1 + x * 4);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bits per channel
  ihdr[9] = 6; // RGBA
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr), pngChunk("IDAT", deflateSync(Buffer.concat(rows))), pngChunk("IEND", Buffer.alloc(0))]);
}

function ico(png, size) {
  const head = Buffer.alloc(22);
  head.writeUInt16LE(1, 2); // an icon
  head.writeUInt16LE(1, 4); // one image
  head[6] = size;
  head[7] = size;
  head.writeUInt16LE(1, 10); // planes
  head.writeUInt16LE(32, 12); // bits per pixel
  head.writeUInt32LE(png.length, 14);
  head.writeUInt32LE(22, 18); // where the PNG starts
  return Buffer.concat([head, png]);
}
writeFileSync(join(pub, "favicon.ico"), ico(faviconPng(32), 32));

// ---- The gzip copies. Fonts and images are compressed already.

const compress = /\.(html|js|css|ico|svg|json|map)$/;
function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (compress.test(name)) {
      const data = readFileSync(path), packed = gzipSync(data, { level: constants.Z_BEST_COMPRESSION });
      if (packed.length < data.length) writeFileSync(path + ".gz", packed);
      else rmSync(path + ".gz", { force: true });
    }
  }
}
walk(pub);
