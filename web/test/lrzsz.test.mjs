// The page's XMODEM engines against lrzsz's sx and rx, each run with a loopback TCP socket as
// its standard input and output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { XmodemLink, xmodemReceive, xmodemSend, XM } from "../public/xmodem.js";

// Runs argv with one end of a loopback connection as its stdio; resolves to
// { link, exited } where exited resolves to the exit status.
async function withProgram(argv, cwd) {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const accepted = new Promise((r) => server.once("connection", r));
  const theirs = connect(server.address().port, "127.0.0.1");
  await new Promise((r) => theirs.once("connect", r));
  const ours = await accepted;
  server.close();
  const proc = spawn(argv[0], argv.slice(1), { cwd, stdio: [theirs, theirs, "pipe"] });
  let errors = "";
  proc.stderr.on("data", (d) => (errors += d));
  theirs.destroy();
  const link = new XmodemLink((bytes) => ours.write(bytes));
  ours.on("data", (d) => link.push(new Uint8Array(d.buffer, d.byteOffset, d.length)));
  ours.on("error", () => {});
  const exited = new Promise((r) => proc.on("exit", (code) => { ours.destroy(); r({ code, errors }); }));
  return { link, exited };
}

function bytes(n, seed) {
  let x = seed;
  return Uint8Array.from({ length: n }, () => ((x = (x * 1103515245 + 12345) >>> 0) >>> 16) & 0xff);
}

const dir = mkdtempSync(join(tmpdir(), "corvella-lrzsz-"));
test.after(() => rmSync(dir, { recursive: true, force: true }));

test("the page receives from sx", async (t) => {
  for (const [name, args, size] of [
    ["128-byte blocks", [], 3000],
    ["1K blocks (sx -k)", ["-k"], 70000],
  ]) {
    await t.test(name, async () => {
      const data = bytes(size, size);
      const file = join(dir, `send${size}.bin`);
      writeFileSync(file, data);
      const { link, exited } = await withProgram(["sx", ...args, file], dir);
      const got = await xmodemReceive(link);
      const { code, errors } = await exited;
      assert.equal(got.result, XM.success);
      assert.equal(code, 0, errors);
      assert.deepEqual(got.data.subarray(0, size), data);
      assert.ok(got.data.subarray(size).every((b) => b === 0x1a), "filled with SUB");
    });
  }
});

test("the page sends to rx", async (t) => {
  for (const [name, args, block, size] of [
    ["1K blocks, CRC (rx -c)", ["-c"], 1024, 50000],
    ["128-byte blocks, checksum (rx)", [], 128, 5000],
  ]) {
    await t.test(name, async () => {
      const data = bytes(size, size + 7);
      const file = `got${size}.bin`;
      const { link, exited } = await withProgram(["rx", ...args, file], dir);
      const result = await xmodemSend(block, data, link);
      const { code, errors } = await exited;
      assert.equal(result, XM.success);
      assert.equal(code, 0, errors);
      const got = readFileSync(join(dir, file));
      assert.deepEqual(new Uint8Array(got.subarray(0, size)), data);
    });
  }
});
