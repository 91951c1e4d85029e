// The page's XMODEM engines against the host's: build/corvella with its TCP front on loopback,
// a caller logged on, downloads and uploads in both block sizes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { XmodemLink, xmodemReceive, xmodemSend, XM } from "../public/xmodem.js";

const source = process.env.CORVELLA_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const binary = process.env.CORVELLA_BINARY || join(source, "build", "corvella");
const fixtures = join(source, "tests", "e2e", "fixtures");

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// A caller on the TCP front: what arrived, waited for as text; the line handed to an engine.
class Caller {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.link = null;
    this.notify = null;
    socket.on("data", (d) => {
      if (this.link) this.link.push(new Uint8Array(d));
      else this.buf = Buffer.concat([this.buf, d]);
      if (this.notify) this.notify();
    });
    socket.on("error", () => {});
  }

  static async dial(port) {
    for (let i = 0; ; i++) {
      try {
        const s = connect(port, "127.0.0.1");
        await new Promise((ok, fail) => { s.once("connect", ok); s.once("error", fail); });
        return new Caller(s);
      } catch (e) {
        if (i > 100) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  async expect(text, timeoutMs = 30000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const at = this.buf.indexOf(text, 0, "latin1");
      if (at >= 0) {
        this.buf = this.buf.subarray(at + text.length);
        return;
      }
      const left = end - Date.now();
      if (left <= 0) throw new Error(`never received ${JSON.stringify(text)}; got ${JSON.stringify(this.buf.toString("latin1").slice(-400))}`);
      await new Promise((r) => { this.notify = r; setTimeout(r, Math.min(left, 200)); });
    }
  }

  line(text) {
    this.socket.write(Buffer.from(text + "\r", "latin1"));
  }

  // Gives the line to an engine for one transfer, then takes back what it left.
  async transfer(run) {
    this.link = new XmodemLink((bytes) => this.socket.write(bytes));
    this.link.push(new Uint8Array(this.buf));
    this.buf = Buffer.alloc(0);
    const result = await run(this.link);
    this.buf = Buffer.from(this.link.rest());
    this.link = null;
    return result;
  }
}

function bytes(n, seed) {
  let x = seed;
  return Uint8Array.from({ length: n }, () => ((x = (x * 1103515245 + 12345) >>> 0) >>> 16) & 0xff);
}

test("downloads and uploads between the page's engines and the host's", async (t) => {
  const boot = mkdtempSync(join(tmpdir(), "corvella-web-host-"));
  const port = await freePort();
  cpSync(fixtures, boot, { recursive: true });
  const cfg = readFileSync(join(fixtures, "basic.cfg"), "latin1").replace("@DEVICE@", `TCP:127.0.0.1:${port}`);
  writeFileSync(join(boot, "CORVELLA.CFG"), cfg + "UPLOAD:0\nOVERWRITE:10\n");
  const files = join(boot, "FILES");
  const down = bytes(100000, 1);
  writeFileSync(join(files, "DOWN.BIN"), down);
  const host = spawn(binary, [], { cwd: boot, stdio: ["ignore", "ignore", "ignore"] });
  t.after(() => {
    host.kill("SIGKILL");
    rmSync(boot, { recursive: true, force: true });
  });

  const c = await Caller.dial(port);
  t.after(() => c.socket.destroy());
  await c.expect("..........\r\n\r\n\x07", 40000);
  await c.expect("Enter First Name : ");
  c.line("Sam Sysop sysop");
  await c.expect("Press <ENTER> to Continue...");
  c.line("");
  await c.expect("Select : ");

  for (const [name, choice, block] of [["1K-XModem", "2", 1024], ["XModem CRC", "1", 128]]) {
    await t.test(`download, ${name}`, async () => {
      c.line("D DOWN.BIN");
      await c.expect("Enter a number : ");
      c.line(choice);
      await c.expect("Begin your Download");
      const statuses = [];
      const got = await c.transfer((link) => xmodemReceive(link, { onStatus: (b, n) => b >= 0 && statuses.push(b) }));
      assert.equal(got.result, XM.success);
      assert.equal(got.data.length, Math.ceil(down.length / block) * block);
      assert.deepEqual(got.data.subarray(0, down.length), down);
      assert.equal(statuses.at(-1), Math.ceil(down.length / block));
      await c.expect("Download Complete.");
      await c.expect("Press <ENTER> to Continue...");
      c.line("");
      await c.expect("Select : ");
    });
  }

  for (const [name, choice, block, size] of [["1K-XModem", "2", 1024, 60000], ["XModem", "1", 128, 3000]]) {
    await t.test(`upload, ${name}`, async () => {
      const up = bytes(size, size);
      c.line(`U UP${block}.BIN`);
      await c.expect("Enter a number : ");
      c.line(choice);
      // The page's engine gets the line after the whole text, whose "C" is no request.
      await c.expect("Begin your Upload... (CTRL-X to Abort)");
      const result = await c.transfer((link) => xmodemSend(block, up, link));
      assert.equal(result, XM.success);
      await c.expect("Upload Complete");
      const stored = readFileSync(join(files, `UP${block}.BIN`));
      assert.equal(stored.length, Math.ceil(size / block) * block, "every block kept in full");
      assert.deepEqual(new Uint8Array(stored.subarray(0, size)), up);
      await c.expect("Press <ENTER> to Continue...");
      c.line("");
      await c.expect("Select : ");
    });
  }
});
