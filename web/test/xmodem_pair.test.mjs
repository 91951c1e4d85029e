// The page's XMODEM engines against each other, over a clean line and over a noisy one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { XmodemLink, xmodemReceive, xmodemSend, crc16, XM, CAN } from "../public/xmodem.js";

// Two links joined back to back; relay(bytes, direction) may change what crosses.
function linePair(relay = (b) => b) {
  const a = new XmodemLink((bytes) => setImmediate(() => b.push(relay(bytes, "a>b"))));
  const b = new XmodemLink((bytes) => setImmediate(() => a.push(relay(bytes, "b>a"))));
  return [a, b];
}

function pseudoRandom(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}

function bytesOf(n, seed) {
  const r = pseudoRandom(seed);
  return Uint8Array.from({ length: n }, () => Math.floor(r() * 256));
}

function padded(data, length) {
  const n = Math.ceil(data.length / length) * length;
  const out = new Uint8Array(n).fill(0x1a);
  out.set(data);
  return out;
}

// Time-outs a tenth of the host's: a lost byte costs 200 ms, not 2 s.
const fast = { timeScale: 0.1 };

test("CRC-16/XMODEM check value", () => {
  assert.equal(crc16(new TextEncoder().encode("123456789")), 0x31c3);
  assert.equal(crc16(new Uint8Array(0)), 0);
});

test("engines against each other: block sizes, modes and lengths", async (t) => {
  const cases = [
    { name: "one byte in a 128 block", size: 1, block: 128 },
    { name: "300 bytes: three 128 blocks, the last filled", size: 300, block: 128 },
    { name: "an exact multiple: no block of fill", size: 2048, block: 1024 },
    { name: "1K blocks with a short tail", size: 5000, block: 1024 },
    { name: "block numbers wrap past 255", size: 300 * 128, block: 128 },
    { name: "checksum mode when the receiver asks with NAK", size: 1500, block: 1024, checksum: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let relay = (b) => b;
      if (c.checksum) {
        // The receiver's CRC requests are lost; after its ten tries it asks with NAK.
        relay = (b, dir) => (dir === "b>a" && b.length === 1 && b[0] === 0x43 ? new Uint8Array(0) : b);
      }
      const [s, r] = linePair(relay);
      const data = bytesOf(c.size, c.size + 1);
      const statuses = [];
      const opts = { timeScale: c.checksum ? 0.05 : 0.1, onStatus: (bl, by) => bl >= 0 && statuses.push([bl, by]) };
      const [sent, got] = await Promise.all([xmodemSend(c.block, data, s, opts), xmodemReceive(r, opts)]);
      assert.equal(sent, XM.success);
      assert.equal(got.result, XM.success);
      assert.deepEqual(got.data, padded(data, c.block));
      const blocks = Math.ceil(c.size / c.block);
      assert.deepEqual(statuses.at(-1), [blocks, blocks * c.block]);
    });
  }
});

test("a noisy line: corrupted and lost bytes are sent again until the file is whole", async (t) => {
  for (const [name, seed, corrupt, drop] of [
    ["bytes corrupted", 11, 0.0004, 0],
    ["bytes lost", 12, 0, 0.0003],
    ["both, 128-byte blocks", 13, 0.0004, 0.0003],
  ]) {
    await t.test(name, async () => {
      const rnd = pseudoRandom(seed);
      let harmed = 0;
      const relay = (bytes) => {
        const out = [];
        for (const b of bytes) {
          const x = rnd();
          if (x < drop) { harmed++; continue; }
          if (x < drop + corrupt) { harmed++; out.push(b ^ (1 + Math.floor(rnd() * 255))); continue; }
          out.push(b);
        }
        return Uint8Array.from(out);
      };
      const [s, r] = linePair(relay);
      const data = bytesOf(40000, seed);
      const block = seed === 13 ? 128 : 1024;
      const [sent, got] = await Promise.all([xmodemSend(block, data, s, fast), xmodemReceive(r, fast)]);
      assert.ok(harmed > 3, "the relay did harm: " + harmed);
      assert.equal(sent, XM.success);
      assert.equal(got.result, XM.success);
      assert.deepEqual(got.data.subarray(0, data.length), data);
      assert.equal(got.data.length, Math.ceil(data.length / block) * block);
    });
  }
});

test("cancelling", async (t) => {
  await t.test("the receiver's user cancels: the sender sees CAN CAN", async () => {
    const [s, r] = linePair();
    let stop = false;
    const got = xmodemReceive(r, {
      ...fast,
      abortRequested: () => stop,
      onStatus: (bl) => { if (bl === 3) { stop = true; r.stop(); } },
    });
    const sent = await xmodemSend(1024, bytesOf(20000, 5), s, fast);
    assert.equal((await got).result, XM.userCancelled);
    assert.equal(sent, XM.receiverCancelled);
  });
  await t.test("the sender's user cancels: the receiver sees CAN CAN", async () => {
    const [s, r] = linePair();
    let stop = false;
    const sent = xmodemSend(128, bytesOf(20000, 6), s, {
      ...fast,
      abortRequested: () => stop,
      onStatus: (bl) => { if (bl === 2) stop = true; },
    });
    const got = await xmodemReceive(r, fast);
    assert.equal(await sent, XM.userCancelled);
    assert.equal(got.result, XM.senderCancelled);
  });
  // The blocks a sender had on the way when the caller cancelled are taken by the engine; the
  // host's text after them is left whole for the terminal.
  const crcBlock = (number, data) => {
    const crc = crc16(data);
    return Uint8Array.from([0x02, number, 255 - number, ...data, crc >> 8, crc & 0xff]);
  };
  const text = new TextEncoder().encode("\r\n\tDownload -- FAILED!! --");
  for (const c of [
    { name: "cancelled in the middle of a block", at: 600 },
    { name: "cancelled between blocks, the next one on its way", at: 0 },
  ]) {
    await t.test(c.name, async () => {
      const r = new XmodemLink(() => true);
      let stop = false;
      const got = xmodemReceive(r, { ...fast, abortRequested: () => stop });
      await new Promise((res) => setTimeout(res, 150)); // the receiver's first request
      r.push(crcBlock(1, bytesOf(1024, 7)));
      await new Promise((res) => setTimeout(res, 20));
      const second = crcBlock(2, bytesOf(1024, 8));
      r.push(second.subarray(0, c.at));
      await new Promise((res) => setTimeout(res, 20));
      stop = true;
      r.stop();
      await new Promise((res) => setTimeout(res, 20));
      r.push(second.subarray(c.at));
      r.push(text);
      assert.equal((await got).result, XM.userCancelled);
      assert.deepEqual(r.rest(), text);
    });
  }
  await t.test("one CAN and then another byte is no cancel", async () => {
    const [, r] = linePair();
    const peer = [];
    r.transmitBytes = (b) => peer.push(...b);
    const got = xmodemReceive(r, fast);
    setTimeout(() => r.push(Uint8Array.from([CAN, 0x41])), 150);
    assert.equal((await got).result, XM.invalidStart);
    assert.ok(!peer.includes(CAN), "no cancel sequence sent");
  });
});

test("a block out of sequence ends the transfer after the cancel sequence", async () => {
  const [, r] = linePair();
  const peer = [];
  r.transmitBytes = (b) => peer.push(...b);
  const got = xmodemReceive(r, fast);
  const block = new Uint8Array(128).fill(7);
  const crc = crc16(block);
  setTimeout(() => r.push(Uint8Array.from([0x01, 3, 252, ...block, crc >> 8, crc & 0xff])), 150);
  const { result } = await got;
  assert.equal(result, XM.outOfSequence);
  assert.deepEqual(peer.slice(-16), [...Array(8).fill(CAN), ...Array(8).fill(8)]);
});

test("the receiver's first request during the sender's drain is its handshake, stale bytes are not", async () => {
  // The host drains the line as the sender does, and its one request may come before the
  // sender's second of silence has passed. Stale text before it must not count.
  const [s] = linePair();
  const peer = [];
  s.transmitBytes = (b) => peer.push(...b);
  const data = bytesOf(1024, 9);
  const sent = xmodemSend(1024, data, s, fast);
  setTimeout(() => s.push(Uint8Array.from([0x20, 0x41, 0x43])), 20); // " AC": the C is a request
  let look;
  const first = await Promise.race([
    new Promise((resolve) => {
      look = setInterval(() => peer.length >= 3 + 1024 + 2 && resolve(peer.slice(0, 3)), 10);
    }),
    sent.then(() => peer.slice(0, 3)), // it gave up waiting for a request
  ]);
  clearInterval(look);
  assert.deepEqual(first, [0x02, 1, 254], "block 1 in 1K form after the one request");
  s.push(Uint8Array.of(0x06)); // ACK
  setTimeout(() => s.push(Uint8Array.of(0x06)), 50); // the EOT's ACK
  assert.equal(await sent, XM.success);
});
