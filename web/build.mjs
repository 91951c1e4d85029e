// Puts the files the page takes from npm packages (installed by npm ci from package-lock.json)
// into public/vendor/, so that public/ alone is the page: served as it is, installed as it is.
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const vendor = join(here, "public", "vendor");
const files = [
  ["@xterm/xterm/lib/xterm.js", "xterm.js"],
  ["@xterm/xterm/css/xterm.css", "xterm.css"],
  ["@xterm/xterm/LICENSE", "xterm.LICENSE"],
  ["zmodem.js/dist/zmodem.js", "zmodem.js"],
  ["zmodem.js/LICENSE", "zmodem.LICENSE"],
];
mkdirSync(vendor, { recursive: true });
for (const [from, to] of files) copyFileSync(join(here, "node_modules", from), join(vendor, to));
