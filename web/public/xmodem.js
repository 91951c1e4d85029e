// XMODEM for the caller's side of the line: the receiver that takes a download from the host and
// the sender that makes an upload, in checksum, CRC and 1K form, with the host's rules for
// handshakes, retries, time-outs and cancelling, and the host's texts for every outcome.
// The engines talk to the line through an XmodemLink; they know nothing of the page.

export const SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, BS = 0x08, NAK = 0x15, CAN = 0x18,
  CRC_REQUEST = 0x43, SUB = 0x1a;

// The message of every result code; 0 is success.
export const xmodemMessages = [
  "Transmission Successful", "NULL Transmit function pointer", "NULL Receive function pointer",
  "Receiver cancelled the transfer", "Sender cancelled the transfer", "User cancelled the transfer",
  "Error reading the file", "Error writing the file", "Timed out waiting for data pack ACK",
  "Timed out waiting for initial NAK", "Timed out waiting for SOH", "Timed out waiting for data",
  "Timed out waiting for final ACK", "Invalid char waiting for SOH", "Block mismatch in packet header",
  "CRC is incorrect", "Checksum is incorrect", "Block out of sequence", "Received character error",
  "Modem is not online", "Block NAK Received", "Timed out waiting for data - line 432",
  "Timed out waiting for data - line 444", "Timed out waiting for data - line 469",
  "Timed out waiting for data - line 487",
];
export const XM = {
  success: 0, receiverCancelled: 3, senderCancelled: 4, userCancelled: 5, ackTimeout: 8,
  initialNakTimeout: 9, sohTimeout: 10, dataTimeout: 11, finalAckTimeout: 12, invalidStart: 13,
  headerMismatch: 14, badCrc: 15, badChecksum: 16, outOfSequence: 17, lineError: 18, offline: 19,
  blockNak: 20, numberTimeout: 21, complementTimeout: 22, dataByteTimeout: 23, crcHighTimeout: 24,
};

// CRC-16/XMODEM (polynomial 0x1021, start 0, no reflection), one byte at a time.
const crcTable = (() => {
  const t = new Uint16Array(256);
  for (let b = 0; b < 256; b++) {
    let crc = b << 8;
    for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
    t[b] = crc;
  }
  return t;
})();

export function crc16(bytes, crc = 0) {
  for (let i = 0; i < bytes.length; i++) crc = ((crc << 8) & 0xffff) ^ crcTable[(crc >> 8) ^ bytes[i]];
  return crc;
}

// The one-byte answers, made once.
const single = new Map([CRC_REQUEST, NAK, ACK, EOT].map((b) => [b, Uint8Array.of(b)]));

function checksum8(bytes) {
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) sum = (sum + bytes[i]) & 0xff;
  return sum;
}

// One end of the line for an engine: the bytes that arrived, waited for with a time-out, and a
// way out. transmit(bytes) hands bytes to the line and returns false when the line is gone.
// A transfer waits once or twice a block: each wait takes one promise, and the time-outs share
// one timer, set again only when it would fire too late (a timer a wait costs the page more
// than the rest of a 128-byte block).
export class XmodemLink {
  constructor(transmit) {
    this.transmitBytes = transmit;
    this.chunks = [];
    this.head = 0; // the first chunk not read up
    this.offset = 0; // read position in chunks[head]
    this.count = 0; // bytes there to read
    this.taken = 0; // bytes read since the link was made
    this.waiter = null;
    this.deadline = 0;
    this.timer = null;
    this.timerAt = 0;
    this.stopped = false; // cancelled or line gone: every wait ends at once
    this.gone = false;
  }

  // Bytes from the line.
  push(bytes) {
    if (bytes.length === 0) return;
    this.chunks.push(bytes);
    this.count += bytes.length;
    this.wake();
  }

  wake() {
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w(this.count > 0);
    }
  }

  available() {
    return this.count > 0;
  }

  // The next byte, left to be read (count > 0).
  peek() {
    return this.chunks[this.head][this.offset];
  }

  nextChunk() {
    this.offset = 0;
    if (++this.head > 64) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
  }

  takeByte() {
    const chunk = this.chunks[this.head];
    const b = chunk[this.offset++];
    this.count--;
    this.taken++;
    if (this.offset >= chunk.length) this.nextChunk();
    return b;
  }

  // Copies n bytes that are there (count >= n) to out[at..].
  takeInto(out, at, n) {
    while (n > 0) {
      const chunk = this.chunks[this.head];
      const take = Math.min(n, chunk.length - this.offset);
      if (take === 1) out[at] = chunk[this.offset];
      else out.set(chunk.subarray(this.offset, this.offset + take), at);
      at += take;
      n -= take;
      this.count -= take;
      this.taken += take;
      this.offset += take;
      if (this.offset >= chunk.length) this.nextChunk();
    }
  }

  // Waits until a byte is there or the time passed; true when one is there. A stopped link
  // ends the wait at once, unless evenStopped (what a cancel still has to take off the line).
  wait(timeoutMs, evenStopped = false) {
    if (this.count > 0) return true;
    if (this.gone || (this.stopped && !evenStopped)) return false;
    return new Promise((resolve) => {
      this.waiter = resolve;
      this.deadline = performance.now() + timeoutMs;
      this.arm();
    });
  }

  arm() {
    if (this.timer !== null) {
      if (this.timerAt <= this.deadline) return; // it fires first and sets itself again
      clearTimeout(this.timer);
    }
    this.timerAt = this.deadline;
    this.timer = setTimeout(() => this.expire(), Math.max(0, this.deadline - performance.now()));
  }

  expire() {
    this.timer = null;
    if (!this.waiter) return;
    if (performance.now() >= this.deadline - 1) this.wake();
    else this.arm();
  }

  // One byte (0..255) within timeoutMs, or -1.
  async receive(timeoutMs) {
    if (this.count === 0 && !(await this.wait(timeoutMs))) return -1;
    return this.takeByte();
  }

  // Fills out[0..n) with bytes, each awaited up to timeoutMs; the number that came.
  async receiveInto(out, n, timeoutMs) {
    let got = 0;
    while (got < n) {
      if (this.count === 0 && !(await this.wait(timeoutMs))) break;
      const take = Math.min(n - got, this.count);
      this.takeInto(out, got, take);
      got += take;
    }
    return got;
  }

  transmit(bytes) {
    if (this.gone) return false;
    return this.transmitBytes(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes)) !== false;
  }

  // What arrived and no engine read: the terminal's again once a transfer is over.
  rest() {
    const out = new Uint8Array(this.count);
    this.takeInto(out, 0, this.count);
    this.chunks = [];
    this.head = 0;
    this.offset = 0;
    return out;
  }

  // The transfer is over: no timer stays behind.
  idle() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // The local side wants the transfer stopped: waits end at once.
  stop() {
    this.stopped = true;
    this.wake();
  }

  // The line went away.
  hangUp() {
    this.gone = true;
    this.stop();
  }
}

// What both engines share: the status callback, the abort question and the time scale (tests run
// the host's time-outs faster).
class Engine {
  constructor(link, options = {}) {
    this.link = link;
    this.onStatus = options.onStatus || (() => {});
    this.abortRequested = options.abortRequested || (() => false);
    this.timeScale = options.timeScale || 1;
  }

  ms(t) {
    return Math.max(1, Math.round(t * this.timeScale));
  }

  receive(timeoutMs) {
    return this.link.receive(this.ms(timeoutMs));
  }

  report(code) {
    this.onStatus(-1, -1, xmodemMessages[code]);
    return code;
  }

  cancelSequence() {
    this.link.transmit([CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, BS, BS, BS, BS, BS, BS, BS, BS]);
  }

  // Reads until quietMs (a second) pass without a byte, or until one of stopAt is next (left there).
  async drain(stopAt = [], quietMs = 1000) {
    while (await this.link.wait(this.ms(quietMs))) {
      if (stopAt.includes(this.link.peek())) return;
      this.link.takeByte();
    }
  }
}

// The receiver's four exchanges: the byte it sends, its tries, the wait per try, what ends it.
const startReplies = [SOH, STX, CAN];
const blockReplies = [SOH, STX, CAN, EOT];
// Between blocks the receiver waits longer than a sender waits for its answer (10 s): when an
// answer is lost, the sender's repeat comes first and is answered once. Were both to repeat at
// the same moment, the sender would take the second answer for the next block's.
const exchanges = {
  startCrc: { send: CRC_REQUEST, tries: 10, waitMs: 3000, replies: startReplies },
  startChecksum: { send: NAK, tries: 10, waitMs: 10000, replies: startReplies },
  afterBad: { send: NAK, tries: 10, waitMs: 15000, replies: blockReplies },
  afterGood: { send: ACK, tries: 10, waitMs: 15000, replies: blockReplies },
};

const slabBytes = 256 * 1024;
const startQuietMs = 100; // the receiver's drain before its first request

class Receiver extends Engine {
  // Sends the exchange's byte until an accepted reply comes: 0 (reply in this.last) or a code.
  // A byte that starts no block (a start byte hit by noise) is not answered at once: the rest of
  // the damaged block is let pass, and the next try asks for the block again with NAK. Sending
  // ACK again, once for every stray byte, would make the sender skip blocks.
  async exchange(ex) {
    let send = ex.send;
    for (let tries = 0; tries < ex.tries;) {
      if (this.abortRequested()) {
        this.cancelSequence();
        await this.takeBlocksInFlight();
        return this.report(XM.userCancelled);
      }
      if (!this.link.transmit(single.get(send))) return this.report(XM.offline);
      const b = await this.receive(ex.waitMs);
      if (b === -1) {
        if (this.link.gone) return this.report(XM.offline);
        tries++;
        continue;
      }
      this.last = b;
      if (ex.replies.includes(b)) return 0;
      tries++;
      if (ex.replies === blockReplies) {
        await this.drain();
        send = NAK;
      }
    }
    return this.report(XM.sohTimeout);
  }

  // After the caller cancelled: the rest of the block being read, and a block the sender had
  // already sent before our cancel reached it, are taken off the line, so that they are not
  // drawn on the terminal with the host's text after them. The first byte that starts no block
  // is left for the terminal.
  async takeBlocksInFlight() {
    const link = this.link, tail = this.crcMode ? 2 : 1;
    for (let blocks = 0; blocks < 3 && !link.gone; blocks++) {
      while (link.taken < this.blockEnd) {
        if (!(await link.wait(this.ms(2000), true))) return;
        const out = new Uint8Array(Math.min(link.count, this.blockEnd - link.taken));
        link.takeInto(out, 0, out.length);
      }
      if (!(await link.wait(this.ms(1000), true))) return;
      const start = link.peek();
      if (start === EOT) {
        link.takeByte();
        return;
      }
      if (start !== SOH && start !== STX) return;
      link.takeByte();
      this.blockEnd = link.taken + 2 + (start === STX ? 1024 : 128) + tail;
    }
  }

  // Where the next block's data goes: the free end of a large buffer, so that a block costs no
  // allocation and the blocks kept lie one after the other.
  place(length) {
    if (!this.slab || this.slabAt + length > this.slab.length) {
      this.slab = new Uint8Array(slabBytes);
      this.slabAt = 0;
    }
    return this.slab.subarray(this.slabAt, this.slabAt + length);
  }

  // Keeps the block just received (in place(length)).
  keep(data) {
    this.slabAt += data.length;
    const last = this.parts[this.parts.length - 1];
    if (last && last.buffer === data.buffer && last.byteOffset + last.length === data.byteOffset) {
      this.parts[this.parts.length - 1] = new Uint8Array(data.buffer, last.byteOffset, last.length + data.length);
    } else {
      this.parts.push(data);
    }
  }

  // The rest of one block after its start byte: 0 when sound, else the fault (shown, not final).
  // A block that is all there already is read at once, without a wait for each part.
  async block(length) {
    const data = this.place(length);
    this.blockData = data;
    const link = this.link, tail = this.crcMode ? 2 : 1;
    this.blockEnd = link.taken + 2 + length + tail;
    if (link.count >= 2 + length + tail) {
      const number = link.takeByte(), complement = link.takeByte();
      this.number = number;
      if (255 - number !== complement) return this.report(XM.headerMismatch);
      link.takeInto(data, 0, length);
      return this.check(data, link.takeByte(), this.crcMode ? link.takeByte() : -1);
    }
    const number = await this.receive(2000);
    if (number === -1) return this.report(XM.numberTimeout);
    const complement = await this.receive(2000);
    if (complement === -1) return this.report(XM.complementTimeout);
    this.number = number;
    if (255 - number !== complement) return this.report(XM.headerMismatch);
    if ((await link.receiveInto(data, length, this.ms(2000))) < length) return this.report(XM.dataByteTimeout);
    const first = await this.receive(2000);
    if (first === -1) return this.report(this.crcMode ? XM.crcHighTimeout : XM.dataTimeout);
    if (this.crcMode && first !== crc16(data) >> 8) return this.report(XM.badCrc);
    const second = this.crcMode ? await this.receive(2000) : -1;
    if (this.crcMode && second === -1) return this.report(XM.dataTimeout);
    return this.check(data, first, second);
  }

  // The block's CRC (high, low) or checksum (first) against its data.
  check(data, first, second) {
    if (this.crcMode) {
      const crc = crc16(data);
      return first === crc >> 8 && second === (crc & 0xff) ? 0 : this.report(XM.badCrc);
    }
    return first === checksum8(data) ? 0 : this.report(XM.badChecksum);
  }

  async run() {
    let expected = 1, lastAccepted = 1, blocks = 0, bytes = 0;
    this.parts = [];
    this.blockEnd = 0;
    this.onStatus(0, 0, "");
    // What came with the sender's announcement is let pass, but only until a tenth of a second
    // of quiet: the host's sender keeps a request that is the last byte before its own second
    // of quiet, so it starts a second after this one. After a drain of a second here, the
    // request came about when the host's quiet ended, and one time in a few it restarted that
    // quiet: a second more for the caller.
    await this.drain([], startQuietMs);
    this.crcMode = true;
    let r = await this.exchange(exchanges.startCrc);
    if (r === XM.sohTimeout) {
      this.crcMode = false;
      r = await this.exchange(exchanges.startChecksum);
    }
    if (r !== 0) return r;
    for (;;) {
      const start = this.last;
      if (start === EOT) {
        if (!this.link.transmit(single.get(ACK))) return this.report(XM.offline);
        return this.report(XM.success);
      }
      if (start === CAN) {
        if ((await this.receive(2000)) === CAN) {
          this.cancelSequence();
          return this.report(XM.senderCancelled);
        }
        return this.report(XM.invalidStart);
      }
      const length = start === STX ? 1024 : 128;
      let good = (await this.block(length)) === 0;
      if (good) {
        if (this.number === expected) {
          lastAccepted = expected;
          expected = (expected + 1) & 0xff;
          this.keep(this.blockData);
          blocks += 1;
          bytes += length;
          this.onStatus(blocks, bytes, null);
        } else if (this.number !== lastAccepted) {
          this.cancelSequence();
          return this.report(XM.outOfSequence);
        }
      }
      if (!good) await this.drain();
      r = await this.exchange(good ? exchanges.afterGood : exchanges.afterBad);
      if (r !== 0) return r;
    }
  }

  data() {
    const out = new Uint8Array(this.parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of this.parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

// Takes one file from the other end. Resolves to { result, parts, data }: the blocks written in
// order (parts), and all of them in one array (data, made when asked for), the sender's fill
// bytes included.
export async function xmodemReceive(link, options) {
  const r = new Receiver(link, options);
  const result = await r.run();
  link.idle();
  const parts = r.parts || [];
  let whole = null;
  return {
    result,
    parts,
    get data() {
      if (!whole) whole = r.parts ? r.data() : new Uint8Array(0);
      return whole;
    },
  };
}

class Sender extends Engine {
  async handshake() {
    let others = 0, cancels = 0;
    for (;;) {
      if (others >= 10) return this.report(XM.initialNakTimeout);
      const b = await this.receive(60000);
      if (b === -1) {
        if (this.abortRequested()) {
          this.cancelSequence();
          return this.report(XM.userCancelled);
        }
        if (this.link.gone) return this.report(XM.offline);
        this.cancelSequence();
        return this.report(XM.initialNakTimeout);
      }
      if (b === NAK) {
        this.crcMode = false;
        return 0;
      }
      if (b === CRC_REQUEST) {
        this.crcMode = true;
        return 0;
      }
      if (b === CAN) {
        if (++cancels >= 2) {
          this.cancelSequence();
          return this.report(XM.receiverCancelled);
        }
        continue;
      }
      cancels = 0;
      others++;
    }
  }

  // Sends one prepared block until it is acknowledged: 0, or a code. A block sent again after a
  // silence may be answered twice (the receiver repeated its answer as well): after its ACK the
  // line is drained, so that the second answer is not taken for the next block's.
  async block(packet, length) {
    let afterSilence = false;
    for (let retries = 0; ; ) {
      if (retries > 10) {
        this.cancelSequence();
        return this.report(XM.ackTimeout);
      }
      if (this.abortRequested()) {
        this.cancelSequence();
        return this.report(XM.userCancelled);
      }
      if (!this.link.transmit(packet)) return this.report(XM.offline);
      let cancels = 0;
      for (;;) {
        const b = await this.receive(10000);
        if (b === -1) {
          if (this.link.gone) return this.report(XM.offline);
          retries++;
          afterSilence = true;
          if (!this.abortRequested()) this.report(XM.ackTimeout);
          break;
        }
        if (b === ACK) {
          if (afterSilence) await this.drain();
          this.blocks += 1;
          this.bytes += length;
          this.onStatus(this.blocks, this.bytes, null);
          return 0;
        }
        if (b === NAK) {
          this.report(XM.blockNak);
          retries++;
          break;
        }
        if (b === CAN && ++cancels >= 2) {
          this.cancelSequence();
          return this.report(XM.receiverCancelled);
        }
      }
    }
  }

  async run(blockSize, data) {
    this.blocks = 0;
    this.bytes = 0;
    this.onStatus(0, 0, "");
    // Stale bytes go; the receiver's first request does not. It drains the line as well, and
    // its request may come before a second of silence has passed here.
    await this.drain([NAK, CRC_REQUEST]);
    let r = await this.handshake();
    if (r !== 0) return r;
    const length = blockSize === 1024 ? 1024 : 128;
    for (let at = 0, number = 1; at < data.length; at += length, number = (number + 1) & 0xff) {
      const packet = new Uint8Array(3 + length + (this.crcMode ? 2 : 1));
      packet[0] = length === 1024 ? STX : SOH;
      packet[1] = number;
      packet[2] = 255 - number;
      const body = packet.subarray(3, 3 + length);
      body.fill(SUB);
      body.set(data.subarray(at, Math.min(at + length, data.length)));
      if (this.crcMode) {
        const crc = crc16(body);
        packet[3 + length] = crc >> 8;
        packet[4 + length] = crc & 0xff;
      } else {
        packet[3 + length] = checksum8(body);
      }
      r = await this.block(packet, length);
      if (r !== 0) return r;
    }
    for (;;) {
      if (!this.link.transmit(single.get(EOT))) return this.report(XM.offline);
      const b = await this.receive(60000);
      if (b === -1) {
        if (this.abortRequested()) {
          this.cancelSequence();
          return this.report(XM.userCancelled);
        }
        return this.report(this.link.gone ? XM.offline : XM.finalAckTimeout);
      }
      if (b === ACK) return this.report(XM.success);
    }
  }
}

// Sends data (a Uint8Array) in blocks of 1024 bytes when blockSize is 1024, else of 128; CRC or
// checksum as the receiver asks. Resolves to the result code.
export async function xmodemSend(blockSize, data, link, options) {
  const result = await new Sender(link, options).run(blockSize, data);
  link.idle();
  return result;
}
