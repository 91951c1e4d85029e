// The XMODEM engines against an in-memory line: a far end that answers byte by byte and a clock
// that moves only while the engine waits, so minute-long time-outs cost nothing.
#include "files/xmodem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A linear congruential generator whose state wraps modulo 2^32, so one seed gives the same bytes
// on each run. A longer result begins with the shorter one of the same seed: patternData(256) is
// the first half of patternData(512). Tests that expect only the first blocks of a file to be
// written rest on this.
Bytes patternData(size_t length, uint32_t seed = 1) {
  Bytes data(length);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state. The low bits of such a generator repeat after a few steps
    // and would make neighbouring blocks look alike.
    b = uint8_t(x >> 16);
  }
  return data;
}

// Returns a temporary file positioned at its start, ready for an engine to read. The caller closes
// it, and closing also removes it. Empty data skips the write, since data() of an empty vector may
// be null.
FILE* fileWith(const Bytes& data) {
  FILE* f = std::tmpfile();
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::rewind(f);
  return f;
}

// Reads back what was written through the same stream. C asks for a flush or a repositioning
// between writing and reading on one stream, so both come first. The position is left at the end,
// and the stream stays the caller's to close.
Bytes fileContents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  Bytes out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

// One byte into CRC-16/XMODEM as its definition reads, bit by bit: the byte in the high half of
// a work word; eight times, the polynomial goes in when the top bits of work word and register
// differ.
uint16_t crcStepByBits(uint16_t crc, uint8_t byte) {
  uint16_t work = uint16_t(byte << 8);
  for (int bit = 0; bit < 8; ++bit) {
    // For example, register 0 and byte 0x01 start with work at 0x0100. Seven rounds only shift,
    // work reaches 0x8000, and the eighth round puts the polynomial in, which gives 0x1021.
    crc = ((work ^ crc) & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    work = uint16_t(work << 1);
  }
  return crc;
}

// The reference that both harnesses use to build and check blocks. It calls none of the engine's
// CRC functions, so an error there can't hide by appearing on both sides. No data gives 0.
uint16_t crcOf(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = crcStepByBits(crc, data[i]);
  return crc;
}

// One block as a sender puts it on the line.
Bytes frameBlock(uint8_t number, const Bytes& data, bool crcMode) {
  Bytes frame;
  // The start byte tells the data length: STX for exactly 1024 bytes, SOH for the rest. Callers
  // pass 128 or 1024 bytes; nothing here pads the data.
  frame.push_back(data.size() == 1024 ? xmodemStx : xmodemSoh);
  frame.push_back(number);
  // Number and complement add up to 255, so block 1 carries 254 and block 0 carries 255.
  frame.push_back(uint8_t(255 - number));
  frame.insert(frame.end(), data.begin(), data.end());
  if (crcMode) {
    const uint16_t crc = crcOf(data.data(), data.size());
    // The high byte goes first. Only in this order does a CRC run over data and check together end
    // at zero, as the last part of the CRC test shows.
    frame.push_back(uint8_t(crc >> 8));
    frame.push_back(uint8_t(crc & 0xFF));
  } else {
    uint8_t sum = 0;
    // The checksum is the sum modulo 256: 128 data bytes of 2 add up to 256 and give 0.
    for (uint8_t b : data) sum = uint8_t(sum + b);
    frame.push_back(sum);
  }
  return frame;
}

// Sixteen bytes in all, eight CAN and then eight BS. Tests that count control bytes subtract these
// 16.
Bytes cancelSequence() {
  Bytes seq(8, xmodemCan);
  seq.insert(seq.end(), 8, xmodemBs);
  return seq;
}

bool endsWith(const Bytes& all, const Bytes& tail) {
  // The size is compared first, because all.end() - tail.size() would otherwise point before the
  // beginning of a shorter sequence.
  return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
}

// One call of the status operation. A null text is stored as an empty string, so hasText is what
// separates a progress call without text from the opening call, whose text is present but empty.
struct StatusCall {
  int32_t blocks;
  int32_t bytes;
  bool hasText;
  std::string text;
};

// The line between the engine under test and a far end. Bytes the far end puts on the line
// arrive at a given time; the engine's receive waits on a fake clock.
class XmodemLine {
 public:
  // atMs is an absolute moment on the fake clock, not a delay. The queue is kept in order of it,
  // since receive looks only at the front entry.
  struct Arrival {
    int64_t atMs;
    uint8_t byte;
    bool lineError;
  };

  // The callbacks are plain function pointers without a context argument, so they find their line
  // through this static pointer. Only one line can therefore be in use at a time, and copying is
  // ruled out.
  XmodemLine() { current = this; }
  virtual ~XmodemLine() { current = nullptr; }
  XmodemLine(const XmodemLine&) = delete;
  XmodemLine& operator=(const XmodemLine&) = delete;

  // With wholeRuns the engine also gets the line's run operations, as the host hands them.
  XmodemCallbacks callbacks() {
    // The two run operations stay null unless wholeRuns is set, which makes the engine work byte
    // by byte. Set wholeRuns before calling this, as the choice is made here and not during the
    // transfer.
    XmodemCallbacks c{onTransmit, onReceive, onStatus, onAbort, onDrain, nullptr, nullptr};
    if (wholeRuns) {
      c.transmitBytes = onTransmitBytes;
      c.receiveWaiting = onReceiveWaiting;
    }
    return c;
  }

  // The far end sends bytes that arrive delayMs after the present moment.
  void arrive(const Bytes& bytes, int64_t delayMs = 0, int lineErrorAt = -1) {
    int64_t at = nowMs + delayMs;
    // Later bytes can't overtake those already queued. With the last queued byte due at 10000, an
    // answer sent at 1200 is moved to 10000 and comes after it. Without this, onReceive would hold
    // an early byte back behind a late one.
    if (!incoming.empty() && incoming.back().atMs > at) at = incoming.back().atMs;
    for (size_t i = 0; i < bytes.size(); ++i) {
      // lineErrorAt is an index into this call's bytes; the default of -1 matches none.
      incoming.push_back({at, bytes[i], int(i) == lineErrorAt});
    }
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : statuses) {
      if (s.hasText) out.push_back(s.text);
    }
    return out;
  }
  // Counts interim reports and the final one alike, so a code that is shown along the way and then
  // ends the transfer counts once more than the events behind it.
  int countText(int code) const {
    int n = 0;
    for (const auto& t : texts()) n += t == xmodemResultTexts[code] ? 1 : 0;
    return n;
  }

  // Only onReceive moves the clock, either to the arrival of the byte it hands out or by the full
  // wait. Transmitting takes no time.
  int64_t nowMs = 0;
  std::deque<Arrival> incoming;
  Bytes sent;
  // Runs parallel to sent: entry i is the moment byte i went out.
  std::vector<int64_t> sentAtMs;
  std::vector<StatusCall> statuses;
  // Gets one entry for each call of receive, so its size is also the number of calls so far.
  // receiveWaiting adds none.
  std::vector<int32_t> receiveWaits;
  long refuseTransmitFrom = -1;  // transmit refuses from this byte index on
  long goneFromReceive = -1;     // receive answers xmodemLineGone from this call on (0-based)
  int abortOnCheck = -1;         // abortRequested answers 1 on this call (0-based)
  int abortChecks = 0;
  int drains = 0;
  // Length of sent at the latest drain, which shows between which two bytes the engine drained the
  // line.
  size_t sentBeforeDrain = 0;
  std::function<void(uint8_t)> farEnd;  // sees every byte the engine transmits
  bool wholeRuns = false;
  int runsTransmitted = 0;  // calls of transmitBytes
  long bytesTakenWaiting = 0;  // by receiveWaiting

 private:
  static XmodemLine* current;

  static int onTransmit(uint8_t byte) {
    XmodemLine& line = *current;
    // A refused byte is not recorded, so sent stays at this length and every later byte is refused
    // too. A test can read the index of the first refusal from the size of sent.
    if (line.refuseTransmitFrom >= 0 && long(line.sent.size()) >= line.refuseTransmitFrom) {
      return -1;
    }
    line.sent.push_back(byte);
    line.sentAtMs.push_back(line.nowMs);
    // The far end runs inside the transmit call, after the byte is recorded. Its answer is thus
    // queued before the engine gets to its next receive.
    if (line.farEnd) line.farEnd(byte);
    return 0;
  }
  static int onReceive(int32_t waitMs, int* lineError) {
    XmodemLine& line = *current;
    line.receiveWaits.push_back(waitMs);
    // The wait was recorded just above, so the size is already one past this call's index, hence
    // the strict comparison. With goneFromReceive at 1, the first call sees size 1 and goes on,
    // and the second sees 2 and finds the line gone.
    if (line.goneFromReceive >= 0 && long(line.receiveWaits.size()) > line.goneFromReceive) {
      return xmodemLineGone;
    }
    // A byte due exactly at the end of the wait is still delivered.
    if (!line.incoming.empty() && line.incoming.front().atMs <= line.nowMs + waitMs) {
      const Arrival a = line.incoming.front();
      line.incoming.pop_front();
      // The clock goes forward to the arrival and no further. A byte that has been lying in the
      // queue since an earlier moment must not turn the clock back.
      if (a.atMs > line.nowMs) line.nowMs = a.atMs;
      if (lineError != nullptr) *lineError = a.lineError ? 1 : 0;
      return a.byte;
    }
    // Silence costs the whole wait at once, which is how a time-out of many seconds passes without
    // real waiting.
    line.nowMs += waitMs;
    return -1;
  }
  // A refusal may come in the middle of a run: the bytes before it are on the line.
  static int onTransmitBytes(const uint8_t* bytes, int count) {
    // Counts the run even if a byte in it is refused.
    current->runsTransmitted += 1;
    for (int i = 0; i < count; ++i) {
      if (onTransmit(bytes[i]) != 0) return -1;
    }
    return 0;
  }
  // What has arrived by now, up to a byte with a line error (receive reports that one); a gone
  // line gives nothing, so that the next receive says so.
  static int onReceiveWaiting(uint8_t* bytes, int most) {
    XmodemLine& line = *current;
    // Uses >= where onReceive uses >, because this call adds no entry to receiveWaits. With
    // goneFromReceive at 40 and 40 receives made, the next receive would be the gone one, so
    // nothing may be handed out any more.
    if (line.goneFromReceive >= 0 && long(line.receiveWaits.size()) >= line.goneFromReceive) return 0;
    int taken = 0;
    // Neither waits nor moves the clock. A byte with a line error stays at the front, since this
    // operation has no way to report the error.
    while (taken < most && !line.incoming.empty() && line.incoming.front().atMs <= line.nowMs &&
           !line.incoming.front().lineError) {
      bytes[taken++] = line.incoming.front().byte;
      line.incoming.pop_front();
    }
    line.bytesTakenWaiting += taken;
    return taken;
  }
  static void onStatus(int32_t blocks, int32_t bytes, const char* text) {
    current->statuses.push_back({blocks, bytes, text != nullptr, text ? text : ""});
  }
  // The count before the increment is compared, so the first check is number 0. An abortOnCheck of
  // -1 matches no check, while checks are still counted.
  static int onAbort() { return current->abortChecks++ == current->abortOnCheck ? 1 : 0; }
  static void onDrain() {
    current->drains += 1;
    current->sentBeforeDrain = current->sent.size();
  }
};
XmodemLine* XmodemLine::current = nullptr;

// ---------------------------------------------------------------------------------------------
// The sender against a far end that parses its blocks and answers them.

struct SeenBlock {
  // The header bytes are kept as they came, without being judged; tests compare them. Only checkOk
  // is worked out by the harness, against the CRC or the checksum depending on its mode.
  uint8_t startByte;
  uint8_t number;
  uint8_t complement;
  Bytes data;
  bool checkOk;
};

// Plays the receiver. Each byte the engine transmits reaches parse(), which collects a frame,
// records it and queues the answer that answerBlock or answerEot gives. Tests replace these two
// functions to refuse, stay silent or cancel.
class SendHarness : public XmodemLine {
 public:
  SendHarness() {
    farEnd = [this](uint8_t b) { parse(b); };
  }

  // The receiver's start request, after the engine's one-second drain.
  void request(uint8_t startByte) {
    // The mode must be known before the first block, because parse() works out from it where a
    // frame ends: 133 bytes with a CRC and 132 with a checksum for 128 data bytes.
    crcMode = startByte == xmodemCrcRequest;
    arrive({startByte}, 1500);
  }

  // Runs one whole transfer from a temporary file and returns the engine's result code. Requests
  // and answers have to be set up before the call.
  int send(int blockSize, const Bytes& data) {
    FILE* f = fileWith(data);
    const int result = xmodemSend(blockSize, f, callbacks());
    std::fclose(f);
    return result;
  }

  // What a receiver would keep: every accepted block once, in order.
  Bytes accepted() const {
    Bytes out;
    for (size_t i = 0; i < blocks.size(); ++i) {
      // blockAcked runs parallel to blocks. A block sent again after its ACK would be added twice,
      // so comparing the result with the padded file also shows needless repeats.
      if (blockAcked[i]) out.insert(out.end(), blocks[i].data.begin(), blocks[i].data.end());
    }
    return out;
  }

  // Has to agree with the start request that is queued. Tests that queue the request themselves
  // instead of calling request() set it by hand.
  bool crcMode = true;
  std::vector<SeenBlock> blocks;  // every transmission of a block
  // True when the last byte of the answer is an ACK, so CAN followed by ACK counts as accepted.
  // Silence, a NAK or two CANs count as not accepted.
  std::vector<bool> blockAcked;
  std::vector<int64_t> blockStartMs;  // when each transmission's start byte went out
  int eots = 0;
  // Answers to a block transmission and to the n-th EOT; empty means silence.
  std::function<Bytes(const SeenBlock&, size_t transmission)> answerBlock =
      [](const SeenBlock&, size_t) { return Bytes{xmodemAck}; };
  std::function<Bytes(int eot)> answerEot = [](int) { return Bytes{xmodemAck}; };

 private:
  void parse(uint8_t b) {
    if (frame.empty()) {
      // An EOT counts only between frames. Inside a frame the same value is an ordinary number,
      // data or check byte.
      if (b == xmodemEot) {
        eots += 1;
        arrive(answerEot(eots));
        return;
      }
      if (b != xmodemSoh && b != xmodemStx) return;  // cancel sequence and the like
      blockStartMs.push_back(nowMs);
    }
    frame.push_back(b);
    const size_t dataLength = frame[0] == xmodemStx ? 1024 : 128;
    // Three header bytes, the data and the check: for 1K blocks that is 1029 bytes with a CRC and
    // 1028 with a checksum.
    const size_t total = 3 + dataLength + (crcMode ? 2 : 1);
    if (frame.size() < total) return;
    SeenBlock seen{frame[0], frame[1], frame[2], Bytes(frame.begin() + 3, frame.begin() + 3 + dataLength),
                   false};
    if (crcMode) {
      const uint16_t crc = crcOf(seen.data.data(), dataLength);
      seen.checkOk = frame[3 + dataLength] == (crc >> 8) && frame[4 + dataLength] == (crc & 0xFF);
    } else {
      uint8_t sum = 0;
      for (uint8_t d : seen.data) sum = uint8_t(sum + d);
      seen.checkOk = frame[3 + dataLength] == sum;
    }
    // Cleared before the answer is queued, so that the next byte begins a new frame. The block was
    // copied into seen beforehand.
    frame.clear();
    blocks.push_back(seen);
    // The index counts all transmissions from 0, repeats included; it is not the block number.
    const Bytes answer = answerBlock(seen, blocks.size() - 1);
    blockAcked.push_back(!answer.empty() && answer.back() == xmodemAck);
    arrive(answer);
  }

  Bytes frame;
};

// Fills the last block with SUB up to a whole block: 300 bytes become 384 with blocks of 128. An
// exact multiple, and empty data, stay as they are, so no block of pure fill appears.
Bytes padded(Bytes data, size_t blockLength) {
  if (data.size() % blockLength != 0) data.resize((data.size() / blockLength + 1) * blockLength, xmodemSub);
  return data;
}

TEST(XmodemSend, FileSizesAndModes) {
  struct Case {
    const char* what;
    int blockSize;
    size_t fileBytes;
    uint8_t request;
    int blocks;
  };
  const Case cases[] = {
      {"300 bytes, 128, CRC: 44 bytes and 84 SUB in the third", 128, 300, xmodemCrcRequest, 3},
      {"300 bytes, 128, checksum", 128, 300, xmodemNak, 3},
      {"exact multiple: no block of fill", 128, 512, xmodemCrcRequest, 4},
      {"empty file: only the EOT exchange", 128, 0, xmodemCrcRequest, 0},
      {"one byte", 128, 1, xmodemNak, 1},
      {"1K, CRC, short last block stays 1024", 1024, 3000, xmodemCrcRequest, 3},
      {"1K in checksum mode", 1024, 2048, xmodemNak, 2},
      {"any size but 1024 means 128", 512, 200, xmodemCrcRequest, 2},
  };
  for (bool wholeRuns : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (wholeRuns ? ", blocks handed whole" : ", byte by byte"));
      SendHarness h;
      h.wholeRuns = wholeRuns;
      h.request(c.request);
      const Bytes data = patternData(c.fileBytes);

      EXPECT_EQ(h.send(c.blockSize, data), xmodemSuccess);

      ASSERT_EQ(int(h.blocks.size()), c.blocks);
      const size_t length = c.blockSize == 1024 ? 1024 : 128;
      // Byte for byte what the line carried: the frames of the padded file, then the one EOT.
      Bytes line;
      const Bytes whole = padded(data, length);
      for (size_t at = 0; at < whole.size(); at += length) {
        // The block number is the index plus one, cut to eight bits. The expected line is built
        // from the file alone, so it also catches a stray byte that parse() would skip.
        const Bytes frame = frameBlock(uint8_t(at / length + 1), Bytes(whole.begin() + long(at),
                                       whole.begin() + long(at + length)), c.request == xmodemCrcRequest);
        line.insert(line.end(), frame.begin(), frame.end());
      }
      line.push_back(xmodemEot);
      EXPECT_EQ(h.sent, line);
      // Only blocks are handed over as runs. The EOT goes out through the single-byte operation
      // and does not count here.
      EXPECT_EQ(h.runsTransmitted, wholeRuns ? c.blocks : 0) << "one run a block";
      for (size_t i = 0; i < h.blocks.size(); ++i) {
        EXPECT_EQ(h.blocks[i].startByte, length == 1024 ? xmodemStx : xmodemSoh);
        EXPECT_EQ(h.blocks[i].number, uint8_t(i + 1));
        // Index i holds block i + 1, whose complement is 255 - (i + 1).
        EXPECT_EQ(h.blocks[i].complement, uint8_t(254 - i));
        EXPECT_TRUE(h.blocks[i].checkOk) << "check of the requested kind";
      }
      EXPECT_EQ(h.accepted(), padded(data, length));
      EXPECT_EQ(h.eots, 1);
      EXPECT_EQ(h.drains, 1);
      // The EOT is the last byte sent, so at the drain one byte was still to come.
      EXPECT_EQ(h.sentBeforeDrain, h.sent.size() - 1) << "drain right before the first EOT";
      ASSERT_GE(h.statuses.size(), 2u);
      EXPECT_EQ(h.statuses.front().blocks, 0);
      EXPECT_EQ(h.statuses.front().bytes, 0);
      EXPECT_TRUE(h.statuses.front().hasText);
      EXPECT_EQ(h.statuses.front().text, "");
      EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[xmodemSuccess]);
      if (c.blocks > 0) {
        // The last call carries the result text, and the one before it the progress of the last
        // block. An empty file has no such call. For 300 bytes in blocks of 128 it shows 3 blocks
        // and 384 bytes.
        const StatusCall& progress = h.statuses[h.statuses.size() - 2];
        EXPECT_EQ(progress.blocks, c.blocks);
        EXPECT_EQ(progress.bytes, int32_t(c.blocks * length)) << "fill bytes count";
        EXPECT_FALSE(progress.hasText);
      }
    }
  }
}

TEST(XmodemSend, DrainDiscardsStaleBytesBeforeTheHandshake) {
  SendHarness h;
  h.arrive({'x', xmodemCan, xmodemCan});  // typed before the transfer: must not cancel it
  h.arrive({'y'}, 900);
  h.request(xmodemCrcRequest);  // at 1500, 600 ms after the last stale byte
  // Moves the request, the last entry in the queue, from 1500 to 1950. The last stale byte comes
  // at 900, so the drain's quiet second ends at 1900 and the request falls after it. At 1500 it
  // would have been part of the drain.
  h.incoming.back().atMs = 1950;
  EXPECT_EQ(h.send(128, patternData(10)), xmodemSuccess);
  EXPECT_EQ(h.blocks.size(), 1u);
  EXPECT_EQ(h.sentAtMs.front(), 1950);
}

// The bytes at 200 ms restart the drain's quiet second, which ends at 1200. If the last drained
// byte is a start request, the first block goes out right then; if another byte follows the
// request, the sender waits for the next one at 10000.
TEST(XmodemSend, RequestThatEndsTheDrainStartsTheTransfer) {
  struct Case {
    const char* what;
    Bytes during;          // at 200 ms, inside the drain
    int64_t firstBlockMs;  // the receiver asks again at 10000 ms
    bool crcBlocks;
  };
  const Case cases[] = {
      {"receiver started at once: its CRC request", {xmodemCrcRequest}, 1200, true},
      {"receiver started at once: its NAK", {xmodemNak}, 1200, false},
      {"stale bytes, then the request", {'x', xmodemCan, xmodemCrcRequest}, 1200, true},
      {"a request followed by other bytes is stale", {xmodemCrcRequest, 'x'}, 10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendHarness h;
    h.crcMode = c.crcBlocks;
    h.arrive(c.during, 200);
    // Where the transfer starts at 1200, this byte is still queued and the ACK of the first block
    // lines up behind it. The block may therefore go out more than once, and the checks look only
    // at the first transmission.
    h.arrive({c.crcBlocks ? xmodemCrcRequest : xmodemNak}, 10000);
    EXPECT_EQ(h.send(1024, patternData(100)), xmodemSuccess);
    ASSERT_FALSE(h.blockStartMs.empty());
    EXPECT_EQ(h.blockStartMs.front(), c.firstBlockMs);
    EXPECT_TRUE(h.blocks.front().checkOk) << "mode follows the request";
  }
}

// Index 254 carries number 255 and index 255 wraps to 0 with complement 255. The file is exactly
// 257 blocks long, so the accepted data must equal it without any fill.
TEST(XmodemSend, BlockAfter255IsNumberZero) {
  SendHarness h;
  h.request(xmodemCrcRequest);
  const Bytes data = patternData(257 * 128);
  EXPECT_EQ(h.send(128, data), xmodemSuccess);
  ASSERT_EQ(h.blocks.size(), 257u);
  EXPECT_EQ(h.blocks[254].number, 255);
  EXPECT_EQ(h.blocks[255].number, 0);
  EXPECT_EQ(h.blocks[255].complement, 255);
  EXPECT_EQ(h.blocks[256].number, 1);
  EXPECT_EQ(h.accepted(), data);
}

TEST(XmodemSend, HandshakeOutcomes) {
  struct Case {
    const char* what;
    Bytes script;  // the receiver's bytes after the drain; then silence
    int lineErrorAt;
    int result;
    bool cancelSequence;
    bool crcBlocks;  // when the transfer starts
  };
  // One short of the limit: the tenth other byte would end the handshake, so the request in tenth
  // place must still start the transfer.
  Bytes nineOthersThenC(9, 'x');
  nineOthersThenC.push_back(xmodemCrcRequest);
  // During the handshake an ordinary byte between two CANs starts their count afresh, unlike while
  // waiting for a block's answer. In the long script nine letters alternate with nine CANs: if
  // CANs counted as other bytes, the tenth would be the 'e' and the transfer would end there.
  const Case cases[] = {
      {"CAN then NAK starts in checksum mode", {xmodemCan, xmodemNak}, -1, xmodemSuccess, false, false},
      {"CAN CAN ends with 3", {xmodemCan, xmodemCan}, -1, xmodemReceiverCancelled, true, false},
      {"an ordinary byte between two CANs", {xmodemCan, 'x', xmodemCan, xmodemCrcRequest}, -1,
       xmodemSuccess, false, true},
      {"ten other bytes end with 9, no cancel", Bytes(10, 'x'), -1, xmodemNakTimeout, false, false},
      {"nine others and then the request", nineOthersThenC, -1, xmodemSuccess, false, true},
      {"CANs do not count as others",
       {xmodemCan, 'a', xmodemCan, 'b', xmodemCan, 'c', xmodemCan, 'd', xmodemCan, 'e', xmodemCan,
        'f', xmodemCan, 'g', xmodemCan, 'h', xmodemCan, 'i', xmodemNak},
       -1, xmodemSuccess, false, false},
      {"sixty seconds of silence", {}, -1, xmodemNakTimeout, true, false},
      {"a line error", {xmodemCrcRequest}, 0, xmodemCharacterError, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendHarness h;
    h.crcMode = c.crcBlocks;
    h.arrive(c.script, 1500, c.lineErrorAt);

    EXPECT_EQ(h.send(128, patternData(100)), c.result);

    // Code 9 is reached in two ways: silence sends the cancel sequence, ten wrong bytes do not.
    // The result code alone doesn't tell them apart.
    EXPECT_EQ(endsWith(h.sent, cancelSequence()), c.cancelSequence);
    EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[c.result]);
    if (c.result == xmodemSuccess) {
      ASSERT_EQ(h.blocks.size(), 1u);
      EXPECT_TRUE(h.blocks[0].checkOk) << "mode follows the request";
    } else {
      EXPECT_TRUE(h.blocks.empty());
      EXPECT_EQ(h.eots, 0);
    }
  }
}

// One first transmission and ten repeats, starting at 1500, 11500 and so on up to 101500. The
// time-out message is counted twelve times: once for each of the eleven silences and once as the
// final result.
TEST(XmodemSend, SilentReceiverGetsElevenTransmissionsThenCode8) {
  SendHarness h;
  h.request(xmodemCrcRequest);
  h.answerBlock = [](const SeenBlock&, size_t) { return Bytes{}; };
  EXPECT_EQ(h.send(128, patternData(300)), xmodemAckTimeout);
  EXPECT_EQ(h.blocks.size(), 11u);
  for (const auto& b : h.blocks) EXPECT_EQ(b.number, 1);
  for (size_t i = 1; i < h.blocks.size(); ++i) {
    EXPECT_EQ(h.blockStartMs[i] - h.blockStartMs[i - 1], 10000) << "ten seconds apart";
  }
  EXPECT_TRUE(endsWith(h.sent, cancelSequence()));
  EXPECT_EQ(h.countText(xmodemAckTimeout), 12) << "each silence, then the final report";
  EXPECT_EQ(h.eots, 0);
}

TEST(XmodemSend, NaksAndSilencesShareTheRetryLimit) {
  SendHarness h;
  h.request(xmodemCrcRequest);
  // Even transmissions get a NAK and odd ones silence. Of the eleven, numbers 0, 2, 4, 6, 8 and 10
  // are refused and five go unanswered. Separate counters would have allowed more transmissions.
  h.answerBlock = [](const SeenBlock&, size_t n) { return n % 2 ? Bytes{} : Bytes{xmodemNak}; };
  EXPECT_EQ(h.send(128, patternData(300)), xmodemAckTimeout);
  EXPECT_EQ(h.blocks.size(), 11u);
  EXPECT_EQ(h.countText(xmodemBlockNak), 6);
  EXPECT_TRUE(endsWith(h.sent, cancelSequence()));
}

TEST(XmodemSend, RetransmitsAfterNakAndSilenceUntilAcknowledged) {
  SendHarness h;
  h.request(xmodemNak);
  // Block 2 is refused twice and then left unanswered once before its ACK.
  h.answerBlock = [](const SeenBlock& b, size_t n) {
    // n counts transmissions of all blocks: 0 is block 1, 1 and 2 are the refused copies of block
    // 2, 3 is the unanswered one, 4 is accepted and 5 is block 3. That makes the six transmissions
    // checked below.
    if (b.number == 2 && n <= 2) return Bytes{xmodemNak};
    if (b.number == 2 && n == 3) return Bytes{};
    return Bytes{xmodemAck};
  };
  const Bytes data = patternData(300);
  EXPECT_EQ(h.send(128, data), xmodemSuccess);
  ASSERT_EQ(h.blocks.size(), 6u);
  EXPECT_EQ(h.accepted(), padded(data, 128));
  EXPECT_EQ(h.countText(xmodemBlockNak), 2);
  EXPECT_EQ(h.countText(xmodemAckTimeout), 1);
  const StatusCall& last = h.statuses[h.statuses.size() - 2];
  EXPECT_EQ(last.blocks, 3) << "retransmissions do not count as blocks";
  EXPECT_EQ(last.bytes, 384);
}

TEST(XmodemSend, CancelWhileWaitingForABlockAnswer) {
  struct Case {
    const char* what;
    Bytes answer;
    int result;
  };
  // Here noise between two CANs leaves the count standing, so CAN, z, CAN cancels. A single CAN,
  // or noise alone, is passed over until the ACK comes, without sending the block again.
  const Case cases[] = {
      {"CAN CAN", {xmodemCan, xmodemCan}, xmodemReceiverCancelled},
      {"noise between the CANs does not reset them", {xmodemCan, 'z', xmodemCan},
       xmodemReceiverCancelled},
      {"one CAN and then ACK", {xmodemCan, xmodemAck}, xmodemSuccess},
      {"noise and then ACK", {'z', 'q', xmodemAck}, xmodemSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendHarness h;
    h.request(xmodemCrcRequest);
    const Bytes answer = c.answer;
    h.answerBlock = [answer](const SeenBlock&, size_t) { return answer; };
    EXPECT_EQ(h.send(128, patternData(100)), c.result);
    EXPECT_EQ(h.blocks.size(), 1u);
    EXPECT_EQ(endsWith(h.sent, cancelSequence()), c.result != xmodemSuccess);
  }
}

TEST(XmodemSend, LineErrorOnAnAnswerIsShownAndWaitedPast) {
  SendHarness h;
  h.request(xmodemCrcRequest);
  h.answerBlock = [&h](const SeenBlock&, size_t n) {
    // This runs before parse() queues the returned answer, so the damaged ACK comes first and the
    // good one right behind it. The sender must report the first and take the second, with no
    // repeat of the block.
    if (n == 0) h.arrive({xmodemAck}, 0, 0);  // an ACK damaged on the line
    return Bytes{xmodemAck};
  };
  EXPECT_EQ(h.send(128, patternData(100)), xmodemSuccess);
  EXPECT_EQ(h.blocks.size(), 1u);
  EXPECT_EQ(h.countText(xmodemCharacterError), 1);
}

TEST(XmodemSend, EndOfTransferPhase) {
  struct Case {
    const char* what;
    std::vector<Bytes> answers;  // to the first, second ... EOT; past the end: silence
    int lineErrorOnEot;          // this EOT's answer arrives with a line error
    int result;
    int eots;
  };
  // A wrong answer makes the sender repeat the EOT at once, whether it is a NAK or some other
  // byte. Silence is different: it ends the transfer at the first time-out, here after the second
  // EOT.
  const Case cases[] = {
      {"NAK to EOT: EOT again", {{xmodemNak}, {xmodemNak}, {'x'}, {xmodemAck}}, -1, xmodemSuccess, 4},
      {"ACK with a line error does not count", {{xmodemAck}, {xmodemAck}}, 1, xmodemSuccess, 2},
      {"silence after EOT: 12, no cancel", {{xmodemNak}}, -1, xmodemFinalAckTimeout, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendHarness h;
    h.request(xmodemCrcRequest);
    h.answerEot = [&h, &c](int n) {
      // answers[n - 1] belongs to the n-th EOT. Beyond the list the far end is silent.
      if (size_t(n) > c.answers.size()) return Bytes{};
      if (n == c.lineErrorOnEot) {
        // Queued here with its error mark, because parse() would queue a returned answer without
        // one. The empty return keeps it from being queued a second time.
        h.arrive(c.answers[size_t(n) - 1], 0, 0);
        return Bytes{};
      }
      return c.answers[size_t(n) - 1];
    };
    EXPECT_EQ(h.send(128, patternData(10)), c.result);
    EXPECT_EQ(h.eots, c.eots);
    EXPECT_EQ(h.sent.back(), xmodemEot) << "no cancel sequence";
  }
}

// A caller who hangs up as the first EOT goes out leaves a modem that echoes each EOT back.
TEST(XmodemSend, EotPhaseEndsAfterElevenUnansweredEots) {
  SendHarness h;
  h.request(xmodemCrcRequest);
  // Each echo arrives without any wait, so the clock stands still and no time-out can end this
  // phase. Only the limit on the number of EOTs does.
  h.answerEot = [](int) { return Bytes{xmodemEot}; };
  EXPECT_EQ(h.send(128, patternData(10)), xmodemFinalAckTimeout);
  EXPECT_EQ(h.eots, 11);
  EXPECT_EQ(h.sent.back(), xmodemEot) << "no cancel sequence";
}

TEST(XmodemSend, LineGoneEndsEveryPhaseWith19) {
  struct Case {
    const char* what;
    long goneFromReceive;  // 0 is the start-up drain, 1 the handshake, 2 the block's answer
    size_t blocks;
    int eots;
  };
  // Each phase takes one receive here: the drain meets a quiet line, the handshake gets its
  // request, and the block and the EOT get one answer byte each.
  const Case cases[] = {
      {"waiting for the start request", 1, 0, 0},
      {"waiting for a block's answer", 2, 1, 0},
      {"waiting for the EOT's answer", 3, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendHarness h;
    h.request(xmodemCrcRequest);
    h.goneFromReceive = c.goneFromReceive;
    EXPECT_EQ(h.send(128, patternData(100)), xmodemNotOnline);
    EXPECT_EQ(h.blocks.size(), c.blocks);
    EXPECT_EQ(h.eots, c.eots);
    EXPECT_FALSE(endsWith(h.sent, cancelSequence()));
    // The call that reports the gone line has to be the last. Index 2, for example, means three
    // calls in all.
    EXPECT_EQ(long(h.receiveWaits.size()), c.goneFromReceive + 1) << "no wait after the first";
    EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[xmodemNotOnline]);
  }
}

TEST(XmodemSend, LocalAbortBeforeATransmission) {
  SendHarness h;
  h.request(xmodemCrcRequest);
  // Each transmission is preceded by one check. Checks 0 and 1 let two transmissions through, both
  // refused by the far end, and check 2 stops the third.
  h.abortOnCheck = 2;  // before the first block's third transmission
  h.answerBlock = [](const SeenBlock&, size_t) { return Bytes{xmodemNak}; };
  EXPECT_EQ(h.send(1024, patternData(2000)), xmodemUserCancelled);
  EXPECT_EQ(h.blocks.size(), 2u);
  EXPECT_TRUE(endsWith(h.sent, cancelSequence()));
  EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[xmodemUserCancelled]);
}

TEST(XmodemSend, RefusedTransmitEndsWith19WithoutCancel) {
  struct Case {
    const char* what;
    long refuseFrom;  // index of the first refused byte
  };
  // A frame of 128 data bytes with a CRC has 133 bytes: start byte 0, header 1 and 2, data 3 to
  // 130, CRC 131 and 132. Byte 133 is therefore the EOT.
  const Case cases[] = {
      {"the start byte", 0},
      {"inside the block header", 1},
      {"inside the data", 60},
      {"the second CRC byte", 132},
      {"the EOT", 133},
  };
  for (bool wholeRuns : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (wholeRuns ? ", blocks handed whole" : ", byte by byte"));
      SendHarness h;
      h.wholeRuns = wholeRuns;
      h.request(xmodemCrcRequest);
      h.refuseTransmitFrom = c.refuseFrom;
      EXPECT_EQ(h.send(128, patternData(100)), xmodemNotOnline);
      EXPECT_EQ(long(h.sent.size()), c.refuseFrom) << "nothing after the refusal";
      EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[xmodemNotOnline]);
    }
  }
}

TEST(XmodemSend, ReadErrorCancels) {
  SendHarness h;
  h.request(xmodemCrcRequest);
  // Reading from a stream opened only for writing fails with an error, not with an end of file.
  // The sender must tell the two apart, or it would treat the failure as an empty file and report
  // success.
  FILE* writeOnly = std::fopen("/dev/null", "w");
  ASSERT_NE(writeOnly, nullptr);
  EXPECT_EQ(xmodemSend(128, writeOnly, h.callbacks()), xmodemReadError);
  std::fclose(writeOnly);
  EXPECT_TRUE(h.blocks.empty());
  EXPECT_TRUE(endsWith(h.sent, cancelSequence()));
}

// A stream that gives goodBytes of pattern data and then fails.
ssize_t failingRead(void* cookie, char* buf, size_t size) {
  // The cookie is the caller's count of good bytes still to give. It shrinks with each read.
  auto* left = static_cast<size_t*>(cookie);
  if (*left == 0) {
    errno = EIO;
    // A return of -1 marks a stream error. Returning 0 would mean the end of the file, and the
    // sender would finish normally.
    return -1;
  }
  const size_t n = std::min(size, *left);
  for (size_t i = 0; i < n; ++i) buf[i] = char(0x5A ^ i);
  *left -= n;
  return ssize_t(n);
}

TEST(XmodemSend, ReadErrorOfALaterBlockCancelsOnceTheBlocksBeforeItAreAnswered) {
  for (bool wholeRuns : {false, true}) {
    SCOPED_TRACE(wholeRuns ? "blocks handed whole" : "byte by byte");
    SendHarness h;
    h.wholeRuns = wholeRuns;
    h.request(xmodemCrcRequest);
    // The stream keeps the address of this variable, so it has to outlive the fclose() below.
    size_t goodBytes = 2048;  // two 1K blocks, then the error
    cookie_io_functions_t io{failingRead, nullptr, nullptr, nullptr};
    FILE* f = fopencookie(&goodBytes, "r", io);
    ASSERT_NE(f, nullptr);
    // Without a buffer of its own, the stream does not read ahead for stdio's sake. setvbuf must
    // come before any other operation on the stream.
    std::setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(xmodemSend(1024, f, h.callbacks()), xmodemReadError);
    std::fclose(f);
    ASSERT_EQ(h.blocks.size(), 2u) << "the two blocks that were read, and no third";
    EXPECT_EQ(h.blockAcked, (std::vector<bool>{true, true}));
    EXPECT_TRUE(endsWith(h.sent, cancelSequence()));
    // Two frames of 1029 bytes and the 16 bytes of the cancel sequence make 2074. A part of a
    // third block, or an EOT, would change this total.
    EXPECT_EQ(h.sent.size(), 2 * 1029 + cancelSequence().size()) << "the cancel follows the second block's ACK";
    EXPECT_EQ(h.eots, 0);
  }
}

TEST(XmodemSend, NullCallbacks) {
  SendHarness h;
  FILE* f = fileWith(patternData(300));
  XmodemCallbacks cb = h.callbacks();
  cb.transmit = nullptr;
  EXPECT_EQ(xmodemSend(128, f, cb), xmodemNullTransmit);
  cb = h.callbacks();
  cb.receive = nullptr;
  EXPECT_EQ(xmodemSend(128, f, cb), xmodemNullReceive);
  // receive is still null from above, so both are missing now and the result shows which one is
  // checked first.
  cb.transmit = nullptr;
  EXPECT_EQ(xmodemSend(128, f, cb), xmodemNullTransmit) << "transmit is checked first";
  // The same file is used for the real transfer further down, which relies on the position still
  // being at the start.
  EXPECT_EQ(std::ftell(f), 0) << "nothing read";
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(h.receiveWaits.empty());
  EXPECT_EQ(h.texts(), (std::vector<std::string>{xmodemResultTexts[1], xmodemResultTexts[2],
                                                  xmodemResultTexts[1]}));

  h.request(xmodemCrcRequest);
  cb = h.callbacks();
  // These three operations are optional: without them the transfer has to run to its end as usual.
  cb.showStatus = nullptr;
  cb.abortRequested = nullptr;
  cb.drainLine = nullptr;
  EXPECT_EQ(xmodemSend(128, f, cb), xmodemSuccess);
  EXPECT_EQ(h.blocks.size(), 3u);
  std::fclose(f);
}

// ---------------------------------------------------------------------------------------------
// The receiver against a far end that sends planned blocks and reacts to its control bytes.

struct PlannedBlock {
  // Sent as given, so a test can repeat or leave out numbers to put the sender out of sequence.
  uint8_t number;
  Bytes data;  // 128 or 1024 bytes
};

// A transmission the far end is about to make; a test may damage it.
struct Transmission {
  Bytes bytes;
  int lineErrorAt = -1;
};

// Plays the sender. It waits for a start request, then puts plan[next] on the line; an ACK moves
// next on and a NAK sends the same entry again. Past the end of the plan it sends eot in place of
// a block.
class ReceiveHarness : public XmodemLine {
 public:
  ReceiveHarness() {
    farEnd = [this](uint8_t b) { react(b); };
  }

  // Cuts the data into blocks and fills the last one with SUB: 300 bytes give three blocks of 128,
  // the third with 44 data bytes and 84 of fill. Empty data leaves an empty plan, so only the EOT
  // would be sent.
  void planFile(const Bytes& data, size_t blockLength) {
    plan.clear();
    for (size_t at = 0; at < data.size(); at += blockLength) {
      Bytes d(data.begin() + long(at), data.begin() + long(std::min(at + blockLength, data.size())));
      d.resize(blockLength, xmodemSub);
      // The number comes from the size before the push, so the first block is 1. The 256th gets
      // number 0 through the cut to eight bits.
      plan.push_back({uint8_t(plan.size() + 1), d});
    }
  }

  int receive() {
    FILE* f = std::tmpfile();
    const int result = xmodemReceive(f, callbacks());
    // Read back before the file is closed, since a temporary file is gone afterwards.
    written = fileContents(f);
    std::fclose(f);
    return result;
  }

  // The plan in order, with fill and with any repeated entry. A test that plans a repeat can't
  // compare the written file with this and uses the original data instead.
  Bytes planned() const {
    Bytes out;
    for (const auto& b : plan) out.insert(out.end(), b.data.begin(), b.data.end());
    return out;
  }

  std::vector<PlannedBlock> plan;
  bool ignoreCrcRequest = false;
  bool started = false;
  bool crcMode = false;
  size_t next = 0;            // index into plan; plan.size() means EOT
  int transmissions = 0;      // blocks put on the line
  int eotsAcked = 0;
  // The EOT gets an entry as well, so this can be longer than transmissions. Index 1 is the second
  // thing sent, whether a new block or a repeat.
  std::vector<int64_t> blockEndMs;  // when each transmission's last byte arrives
  Bytes written;
  std::function<void(size_t index, int transmission, Transmission&)> damage;
  long skipOnNak = -1;  // a NAK of this block makes the far end go on as if it were ACKed
  Bytes eot = {xmodemEot};  // what the far end sends at the end

 private:
  void sendCurrent() {
    Transmission t;
    if (next < plan.size()) {
      t.bytes = frameBlock(plan[next].number, plan[next].data, crcMode);
      // The damage function sees the count before it goes up, so transmission 0 is the first block
      // sent. It works on a copy, and a repeat is built afresh from the plan.
      if (damage) damage(next, transmissions, t);
      transmissions += 1;
    } else {
      t.bytes = eot;
    }
    arrive(t.bytes, 5, t.lineErrorAt);
    // Read off the queue rather than worked out as 5 ms from now, because arrive() may have moved
    // the bytes back behind earlier ones.
    blockEndMs.push_back(incoming.back().atMs);
  }

  void react(uint8_t b) {
    // Until the transfer starts, only a start request has an effect, and it fixes the check for
    // all blocks. An ignored CRC request leaves the harness waiting for a NAK.
    if (!started) {
      if (b == xmodemCrcRequest && !ignoreCrcRequest) {
        crcMode = true;
      } else if (b == xmodemNak) {
        crcMode = false;
      } else {
        return;
      }
      started = true;
      sendCurrent();
      return;
    }
    if (b == xmodemAck) {
      // An ACK with the plan used up answers the EOT. It is counted and nothing more is sent, so
      // next stays within the plan's size.
      if (next >= plan.size()) {
        eotsAcked += 1;
        return;
      }
      next += 1;
      sendCurrent();
    } else if (b == xmodemNak) {
      // Sends the next entry although this one was refused, which is how a sender behaves that has
      // lost step with the answers.
      if (long(next) == skipOnNak) next += 1;
      sendCurrent();
    }
  }
};

TEST(XmodemReceive, WholeFiles) {
  struct Case {
    const char* what;
    size_t fileBytes;
    size_t blockLength;
    bool ignoreCrc;
  };
  const Case cases[] = {
      {"300 bytes in CRC mode: written with the fill, 384", 300, 128, false},
      {"checksum mode after ten ignored CRC requests", 300, 128, true},
      {"1K blocks", 2500, 1024, false},
      {"1K blocks in checksum mode", 2048, 1024, true},
      {"257 blocks: 255 is followed by 0", 257 * 128, 128, false},
  };
  for (const auto& c : cases) {
   for (bool wholeRuns : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (wholeRuns ? ", what waits taken whole" : ", byte by byte"));
    ReceiveHarness h;
    h.wholeRuns = wholeRuns;
    h.ignoreCrcRequest = c.ignoreCrc;
    h.planFile(patternData(c.fileBytes), c.blockLength);

    EXPECT_EQ(h.receive(), xmodemSuccess);
    if (wholeRuns) {
      // Shows that the receiver really uses the operation: without this check a receiver that
      // ignored it would pass the test too. The byte count leaves room for the bytes that still
      // come through receive.
      EXPECT_GT(h.bytesTakenWaiting, long(h.planned().size()) / 2);
    }

    EXPECT_EQ(h.written, h.planned());
    EXPECT_EQ(h.written.size() % c.blockLength, 0u);
    EXPECT_EQ(h.eotsAcked, 1);
    EXPECT_EQ(h.crcMode, !c.ignoreCrc);
    const StatusCall& progress = h.statuses[h.statuses.size() - 2];
    EXPECT_EQ(progress.blocks, int32_t(h.plan.size()));
    EXPECT_EQ(progress.bytes, int32_t(h.planned().size()));
    EXPECT_FALSE(progress.hasText);
    EXPECT_EQ(h.statuses.front().text, "");
    EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[xmodemSuccess]);
    EXPECT_EQ(h.sentAtMs.front(), 1000) << "first request after a second of drain";
    if (c.ignoreCrc) {
      ASSERT_GE(h.sent.size(), 11u);
      for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(h.sent[i], xmodemCrcRequest);
        // Requests go out three seconds apart, from 1000 to 28000. The eleventh control byte is
        // the NAK that asks for checksum mode.
        EXPECT_EQ(h.sentAtMs[i], int64_t(1000 + 3000 * i));
      }
      EXPECT_EQ(h.sent[10], xmodemNak);
      EXPECT_EQ(h.countText(xmodemSohTimeout), 1) << "shown while the checksum start runs";
    }
   }
  }
}

TEST(XmodemReceive, MixedBlockSizesAreWrittenInFull) {
  for (bool wholeRuns : {false, true}) {
    SCOPED_TRACE(wholeRuns ? "what waits taken whole" : "byte by byte");
    ReceiveHarness h;
    h.wholeRuns = wholeRuns;
    // Each block has its own seed, so a swapped or repeated block would show. Together they hold 2
    // * 1024 + 2 * 128 = 2304 bytes: a receiver that kept one length for all blocks would miss
    // that.
    h.plan = {{1, patternData(1024, 1)}, {2, patternData(128, 2)}, {3, patternData(1024, 3)},
              {4, patternData(128, 4)}};
    EXPECT_EQ(h.receive(), xmodemSuccess);
    EXPECT_EQ(h.written, h.planned());
    EXPECT_EQ(h.written.size(), 2304u);
  }
}

TEST(XmodemReceive, DamagedBlockIsRefusedAndItsRepeatAccepted) {
  struct Case {
    const char* what;
    std::function<void(Transmission&)> damage;
    int code;
    bool checksumMode;
  };
  const auto truncateTo = [](size_t n) { return [n](Transmission& t) { t.bytes.resize(n); }; };
  // Byte positions in a frame of 128 data bytes: 2 is the complement, 3 to 130 the data, 131 the
  // high CRC byte or the checksum, 132 the low CRC byte. Cutting to n bytes makes the receiver
  // time out waiting for byte n.
  const Case cases[] = {
      {"wrong CRC", [](Transmission& t) { t.bytes[50] ^= 0x10; }, xmodemCrcIncorrect, false},
      {"wrong low CRC byte", [](Transmission& t) { t.bytes[132] ^= 1; }, xmodemCrcIncorrect, false},
      {"wrong checksum", [](Transmission& t) { t.bytes[131] ^= 1; }, xmodemChecksumIncorrect, true},
      {"complement does not match", [](Transmission& t) { t.bytes[2] ^= 0x40; },
       xmodemHeaderMismatch, false},
      {"stops after the start byte", truncateTo(1), xmodemNumberTimeout, false},
      {"stops after the number", truncateTo(2), xmodemComplementTimeout, false},
      {"stops inside the data", truncateTo(70), xmodemBlockDataTimeout, false},
      {"no CRC", truncateTo(131), xmodemCrcHighTimeout, false},
      {"no low CRC byte", truncateTo(132), xmodemDataTimeout, false},
      {"no checksum", truncateTo(131), xmodemDataTimeout, true},
      {"a line error in the data", [](Transmission& t) { t.lineErrorAt = 9; },
       xmodemCharacterError, false},
  };
  for (const auto& c : cases) {
   for (bool wholeRuns : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (wholeRuns ? ", what waits taken whole" : ", byte by byte"));
    ReceiveHarness h;
    h.wholeRuns = wholeRuns;
    h.ignoreCrcRequest = c.checksumMode;
    h.planFile(patternData(300), 128);
    h.damage = [&c](size_t index, int transmission, Transmission& t) {
      // Transmission 1 is the first sending of the second block. Its repeat is transmission 2 and
      // stays whole, so three blocks take four transmissions.
      if (index == 1 && transmission == 1) c.damage(t);
    };

    EXPECT_EQ(h.receive(), xmodemSuccess);

    EXPECT_EQ(h.written, h.planned());
    EXPECT_EQ(h.countText(c.code), 1);
    EXPECT_EQ(h.transmissions, 4);
    // The NAK follows the damaged block once the line has been quiet for a second.
    const auto nak = std::find(h.sent.begin() + (c.checksumMode ? 11 : 1), h.sent.end(), xmodemNak);
    ASSERT_NE(nak, h.sent.end());
    // blockEndMs[1] is the arrival of the damaged block's last byte. The search for the NAK skips
    // the start requests, one in CRC mode and eleven in checksum mode, where the eleventh is
    // itself a NAK.
    EXPECT_GE(h.sentAtMs[size_t(nak - h.sent.begin())], h.blockEndMs[1] + 1000);
   }
  }
}

TEST(XmodemReceive, BadBlocksInARowHaveNoLimit) {
  ReceiveHarness h;
  h.planFile(patternData(256), 128);
  h.damage = [](size_t index, int transmission, Transmission& t) {
    // Transmission 0 is block 1, so transmissions 1 to 29 of block 2 are damaged and number 30 is
    // good. That gives 29 refusals in a row, well above the ten repeats our own sender allows a
    // block.
    if (index == 1 && transmission < 30) t.bytes[10] ^= 0xFF;
  };
  EXPECT_EQ(h.receive(), xmodemSuccess);
  EXPECT_EQ(h.written, h.planned());
  EXPECT_EQ(h.countText(xmodemCrcIncorrect), 29);
}

TEST(XmodemReceive, RepeatedBlockIsAcknowledgedNotWrittenTwice) {
  ReceiveHarness h;
  h.planFile(patternData(384), 128);
  h.plan.insert(h.plan.begin() + 2, h.plan[1]);  // block 2 again, as after a lost ACK
  EXPECT_EQ(h.receive(), xmodemSuccess);
  // Compared with the original data because planned() now holds block 2 twice. The repeat must be
  // acknowledged all the same, or the far end would go on sending it.
  EXPECT_EQ(h.written, patternData(384));
  EXPECT_EQ(std::count(h.sent.begin(), h.sent.end(), xmodemAck), 5) << "4 blocks and the EOT";
  EXPECT_EQ(h.statuses[h.statuses.size() - 2].blocks, 3);
}

TEST(XmodemReceive, EotMustStandAlone) {
  struct Case {
    const char* what;
    size_t index;  // the block whose first transmission is damaged
    std::function<void(Transmission&)> damage;
  };
  const Case cases[] = {
      // Block 4's start byte is lost: its number, 4, is the next byte the receiver sees.
      {"start byte lost before block number 4", 3, [](Transmission& t) { t.bytes.erase(t.bytes.begin()); }},
      // A damaged start byte, then a data byte 0x04 among the rest of the block.
      {"0x04 in the data after a damaged start byte", 1,
       [](Transmission& t) {
         t.bytes[0] = 0x7F;
         t.bytes[3] = xmodemEot;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveHarness h;
    h.planFile(patternData(6 * 128), 128);
    h.damage = [&c](size_t index, int transmission, Transmission& t) {
      // While nothing has been repeated, the transmission count equals the block index. The second
      // condition thus picks the first sending only and leaves the repeat whole.
      if (index == c.index && transmission == int(c.index)) c.damage(t);
    };
    EXPECT_EQ(h.receive(), xmodemSuccess);
    EXPECT_EQ(h.written, h.planned()) << "nothing lost";
    EXPECT_EQ(h.eotsAcked, 1);
  }
}

TEST(XmodemReceive, SeveralEotsInARowEndTheTransfer) {
  ReceiveHarness h;
  h.planFile(patternData(200), 128);
  // All three arrive together, so the extra ones must not pass for data after the first. One ACK
  // answers them all.
  h.eot = {xmodemEot, xmodemEot, xmodemEot};
  EXPECT_EQ(h.receive(), xmodemSuccess);
  EXPECT_EQ(h.written, h.planned());
  EXPECT_EQ(h.eotsAcked, 1);
}

TEST(XmodemReceive, EotInPlaceOfARefusedNewBlock) {
  struct Case {
    const char* what;
    bool repeatOfLast;  // the refused block was a repeat of the one written last
    int result;
  };
  const Case cases[] = {
      // A sender out of step with the answers takes the NAK of its last block for the ACK
      // of its EOT; the block never arrived.
      {"the refused block was new", false, xmodemOutOfSequence},
      // The repeat was not needed: everything is written, the EOT is good.
      {"the refused block was a repeat", true, xmodemSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveHarness h;
    h.planFile(patternData(3 * 128), 128);
    // Taken before the repeat is added to the plan, so it holds each block once. If the refused
    // block was new, only the two blocks before it may be in the file.
    const Bytes expected = c.repeatOfLast ? h.planned() : patternData(2 * 128);
    if (c.repeatOfLast) h.plan.push_back(h.plan.back());
    const size_t refused = h.plan.size() - 1;
    // The NAK of this block makes the far end go straight to the EOT. The damage below hits the
    // block each time it is sent, so it can't get through.
    h.skipOnNak = long(refused);
    h.damage = [refused](size_t index, int, Transmission& t) {
      if (index == refused) t.bytes[40] ^= 0x01;
    };
    EXPECT_EQ(h.receive(), c.result);
    EXPECT_EQ(h.written, expected);
    EXPECT_EQ(h.countText(xmodemCrcIncorrect), 1);
    EXPECT_EQ(endsWith(h.sent, cancelSequence()), c.result != xmodemSuccess);
    EXPECT_EQ(h.eotsAcked, c.result == xmodemSuccess ? 1 : 0);
  }
}

TEST(XmodemReceive, BlockTwoAheadIsOutOfSequence) {
  ReceiveHarness h;
  h.planFile(patternData(512), 128);
  // After block 2 the receiver can take 3 as the next block or 2 as a repeat. Number 4 is neither,
  // and a NAK could not bring back the missing block.
  h.plan.erase(h.plan.begin() + 2);  // 1, 2, 4
  EXPECT_EQ(h.receive(), xmodemOutOfSequence);
  EXPECT_EQ(h.written, patternData(256));
  EXPECT_TRUE(endsWith(h.sent, cancelSequence()));
  EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[xmodemOutOfSequence]);
}

TEST(XmodemReceive, ScriptedSenders) {
  struct Case {
    const char* what;
    Bytes script;  // arrives right after the first request
    Bytes later;   // arrives two seconds after that; then silence
    int result;
    bool cancelSequence;
    int controls;  // control bytes sent before the end
  };
  // An EOT in place of the first block does not end the transfer as an empty file; the receiver
  // goes on asking until its 20 requests are used up, just as with silence. Only CAN CAN is
  // answered with the cancel sequence.
  const Case cases[] = {
      {"EOT before the first block", {xmodemEot}, {}, xmodemSohTimeout, false, 20},
      {"CAN then junk", {xmodemCan, 'j'}, {}, xmodemInvalidStart, false, 1},
      {"CAN then silence", {xmodemCan}, {}, xmodemInvalidStart, false, 1},
      {"CAN CAN", {xmodemCan, xmodemCan}, {}, xmodemSenderCancelled, true, 1},
      // Junk is let pass until the line is quiet; it costs one try, not one per byte.
      {"junk, then CAN CAN", {'a', 'b', xmodemCan, xmodemCan}, {xmodemCan, xmodemCan},
       xmodemSenderCancelled, true, 2},
      {"nothing at all", {}, {}, xmodemSohTimeout, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveHarness h;
    // No far end reacts to the requests: the receiver sees the script and nothing else. The first
    // request goes out at 1000, so the script arrives 100 ms after it.
    h.farEnd = nullptr;
    h.arrive(c.script, 1100);
    h.arrive(c.later, 3100);

    EXPECT_EQ(h.receive(), c.result);

    EXPECT_TRUE(h.written.empty());
    EXPECT_EQ(endsWith(h.sent, cancelSequence()), c.cancelSequence);
    EXPECT_EQ(int(h.sent.size()) - (c.cancelSequence ? 16 : 0), c.controls);
    EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[c.result]);
  }
}

TEST(XmodemReceive, DamagedStartByteIsAnsweredOnceWithNak) {
  ReceiveHarness h;
  h.planFile(patternData(4 * 128), 128);
  h.damage = [](size_t index, int transmission, Transmission& t) {
    // Transmissions 0 and 1 are blocks 1 and 2, so this is the first sending of block 3. With its
    // repeat, four blocks take five transmissions.
    if (index == 2 && transmission == 2) t.bytes[0] = 0x7F;
  };
  EXPECT_EQ(h.receive(), xmodemSuccess);
  EXPECT_EQ(h.written, h.planned());
  // C, ACK 1, ACK 2, then one NAK for the unreadable block 3, ACK 3, ACK 4, ACK of the EOT.
  EXPECT_EQ(h.sent, (Bytes{xmodemCrcRequest, xmodemAck, xmodemAck, xmodemNak, xmodemAck, xmodemAck,
                           xmodemAck}));
  EXPECT_EQ(h.transmissions, 5);
}

TEST(XmodemReceive, ExchangeFailures) {
  struct Case {
    const char* what;
    long refuseFrom;
    bool lineErrorOnReply;
    int abortOnCheck;
    int result;
    bool cancelSequence;
  };
  // 300 bytes make three blocks, so the receiver's control bytes are the CRC request at index 0,
  // the ACKs of the blocks at 1 to 3 and the ACK of the EOT at 4.
  const Case cases[] = {
      {"transmit refuses the CRC request", 0, false, -1, xmodemNotOnline, false},
      {"transmit refuses the ACK of a block", 1, false, -1, xmodemNotOnline, false},
      {"transmit refuses the ACK of the EOT", 4, false, -1, xmodemNotOnline, false},
      {"line error on the start reply", -1, true, -1, xmodemCharacterError, false},
      {"local abort before the second control byte", -1, false, 1, xmodemUserCancelled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveHarness h;
    h.planFile(patternData(300), 128);
    h.refuseTransmitFrom = c.refuseFrom;
    h.abortOnCheck = c.abortOnCheck;
    h.damage = [&c](size_t, int, Transmission& t) {
      if (c.lineErrorOnReply) t.lineErrorAt = 0;
    };
    EXPECT_EQ(h.receive(), c.result);
    EXPECT_EQ(endsWith(h.sent, cancelSequence()), c.cancelSequence);
    EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[c.result]);
    EXPECT_EQ(h.eotsAcked, 0);
  }
}

TEST(XmodemReceive, LineGoneEndsEveryPhaseWith19) {
  struct Case {
    const char* what;
    long goneFromReceive;  // 0 is the start-up drain, 1 the start reply, 2.. the block's bytes
  };
  // Without run operations each byte takes one receive. Call 0 is the drain, calls 1 to 133 bring
  // the 133 bytes of the block, call 134 the EOT, and call 135 checks that nothing follows it.
  const Case cases[] = {
      {"waiting for the start reply", 1},
      {"inside a block", 40},
      {"waiting for the next block", 134},
      {"making sure the EOT stands alone", 135},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveHarness h;
    h.planFile(patternData(100), 128);
    h.goneFromReceive = c.goneFromReceive;
    EXPECT_EQ(h.receive(), xmodemNotOnline);
    EXPECT_EQ(long(h.receiveWaits.size()), c.goneFromReceive + 1) << "no wait after the first";
    EXPECT_EQ(h.eotsAcked, 0);
    EXPECT_FALSE(endsWith(h.sent, cancelSequence()));
    EXPECT_EQ(h.statuses.back().text, xmodemResultTexts[xmodemNotOnline]);
  }
}

TEST(XmodemReceive, WriteErrors) {
  struct Case {
    const char* what;
    const char* path;
    const char* mode;
  };
  const Case cases[] = {
      {"stream refuses the block", "/dev/null", "r"},
      // The data fits the stream's buffer and fails only when it is flushed: the EOT must
      // not be acknowledged as a success.
      {"device full when the buffer is flushed", "/dev/full", "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveHarness h;
    h.planFile(patternData(300), 128);
    FILE* f = std::fopen(c.path, c.mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(xmodemReceive(f, h.callbacks()), xmodemWriteError);
    std::fclose(f);
    EXPECT_TRUE(endsWith(h.sent, cancelSequence()));
    // The far end must not see an ACK of its EOT, or it would report a transfer as complete whose
    // data never reached the file.
    EXPECT_EQ(h.eotsAcked, 0);
  }
}

TEST(XmodemReceive, NullCallbacks) {
  ReceiveHarness h;
  XmodemCallbacks cb = h.callbacks();
  cb.transmit = nullptr;
  FILE* f = std::tmpfile();
  EXPECT_EQ(xmodemReceive(f, cb), xmodemNullTransmit);
  cb = h.callbacks();
  cb.receive = nullptr;
  EXPECT_EQ(xmodemReceive(f, cb), xmodemNullReceive);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(h.receiveWaits.empty());

  // The two refused calls left the file and the fake clock untouched, so the same file and harness
  // can serve a real transfer.
  h.planFile(patternData(200), 128);
  cb = h.callbacks();
  cb.showStatus = nullptr;
  cb.abortRequested = nullptr;
  EXPECT_EQ(xmodemReceive(f, cb), xmodemSuccess);
  EXPECT_EQ(fileContents(f), h.planned());
  std::fclose(f);
}


// ---------------------------------------------------------------------------------------------
// Our sender against our receiver, each on its own thread, on a simulated line that damages
// bytes. Time is virtual: it moves only when both sides wait, to the earliest moment one of
// them waits for, so the outcome depends on the seed alone.

class TwinLine {
 public:
  // Rates are per byte. They are laid end to end and met with one random number, so a byte suffers
  // at most one kind of damage and the three should not add up to more than 1.
  struct Noise {
    double flipRate, dropRate, duplicateRate;
    uint32_t seed;
  };
  explicit TwinLine(Noise noise) : noise_(noise) {
    // Each direction has its own generator, so the order in which the two threads happen to run
    // can't change what a given byte meets. Seed 1 gives 2 and 3, seed 2 gives 4 and 5: no two
    // runs share a generator seed.
    for (int side = 0; side < 2; ++side) rng_[side].seed(noise.seed * 2 + uint32_t(side));
    current = this;
  }
  ~TwinLine() { current = nullptr; }

  // With wholeRuns each side also hands over whole runs and takes what has arrived in one go.
  static XmodemCallbacks callbacks(int side, bool wholeRuns) {
    // The operations get no context argument, so each side needs its own set of functions to say
    // who is calling. The status, abort and drain operations are left null.
    XmodemCallbacks c = side == 0 ? XmodemCallbacks{transmit0, receive0, nullptr, nullptr, nullptr, nullptr, nullptr}
                                  : XmodemCallbacks{transmit1, receive1, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (wholeRuns) {
      c.transmitBytes = side == 0 ? transmitBytes0 : transmitBytes1;
      c.receiveWaiting = side == 0 ? receiveWaiting0 : receiveWaiting1;
    }
    return c;
  }
  void finished(int side) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_[side] = true;
    // A side that has returned will not wait again. Without being marked and this call, the other
    // side could sleep forever in receive() on a clock that no longer moves.
    advanceIfAllWait();
  }
  long damaged = 0;

 private:
  static constexpr int64_t latencyMs = 1;
  static TwinLine* current;

  static int transmit0(uint8_t b) { return current->transmit(0, b); }
  static int transmit1(uint8_t b) { return current->transmit(1, b); }
  static int receive0(int32_t waitMs, int* lineError) { return current->receive(0, waitMs, lineError); }
  static int receive1(int32_t waitMs, int* lineError) { return current->receive(1, waitMs, lineError); }

  static int transmitBytes0(const uint8_t* b, int n) { return current->transmitBytes(0, b, n); }
  static int transmitBytes1(const uint8_t* b, int n) { return current->transmitBytes(1, b, n); }
  static int receiveWaiting0(uint8_t* b, int most) { return current->receiveWaiting(0, b, most); }
  static int receiveWaiting1(uint8_t* b, int most) { return current->receiveWaiting(1, b, most); }

  // Every byte of a run meets the line's noise on its own.
  int transmitBytes(int side, const uint8_t* bytes, int count) {
    // Each byte takes the lock on its own, so the other side may pick up the first bytes of a run
    // while the rest are still being sent.
    for (int i = 0; i < count; ++i) transmit(side, bytes[i]);
    return 0;
  }

  int receiveWaiting(int side, uint8_t* bytes, int most) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& inbox = inbox_[side];
    int taken = 0;
    // Hands out only what has arrived by the present virtual moment, and neither waits nor moves
    // the clock.
    while (taken < most && !inbox.empty() && inbox.front().first <= now_) {
      bytes[taken++] = inbox.front().second;
      inbox.pop_front();
    }
    return taken;
  }

  int transmit(int side, uint8_t b) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int to = 1 - side;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // One number is drawn for each byte. With three rates of 0.001, a value below 0.001 flips a
    // bit, one below 0.002 drops the byte, one below 0.003 duplicates it, and the rest pass
    // unharmed.
    const double u = chance(rng_[side]);
    int copies = 1;
    if (u < noise_.flipRate) {
      b = uint8_t(b ^ (1u << (rng_[side]() % 8)));
      damaged += 1;
    } else if (u < noise_.flipRate + noise_.dropRate) {
      copies = 0;
      damaged += 1;
    } else if (u < noise_.flipRate + noise_.dropRate + noise_.duplicateRate) {
      copies = 2;
      damaged += 1;
    }
    // The latency is the same for all bytes and the clock does not go back, so the inbox stays
    // sorted by arrival time.
    for (int i = 0; i < copies; ++i) inbox_[to].push_back({now_ + latencyMs, b});
    // The other side may be asleep until a distant deadline. Its wake-up time is brought forward
    // so that the clock does not jump past the new byte. After a dropped byte it may wake to an
    // empty inbox, and the loop in receive() then waits again.
    if (waiting_[to]) wakeAt_[to] = std::min(wakeAt_[to], now_ + latencyMs);
    return 0;
  }

  int receive(int side, int32_t waitMs, int* lineError) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (lineError != nullptr) *lineError = 0;
    const int64_t deadline = now_ + waitMs;
    auto& inbox = inbox_[side];
    for (;;) {
      // Checked before the deadline, so a byte that arrives at the very end of the wait still
      // counts.
      if (!inbox.empty() && inbox.front().first <= now_) {
        const uint8_t b = inbox.front().second;
        inbox.pop_front();
        return b;
      }
      if (now_ >= deadline) return -1;
      waiting_[side] = true;
      // Sleeps until the deadline or the first byte on its way, whichever is earlier.
      wakeAt_[side] = inbox.empty() ? deadline : std::min(deadline, inbox.front().first);
      // Whichever side begins to wait last moves the clock. This has to happen before the sleep,
      // since afterwards nobody would be awake to do it.
      advanceIfAllWait();
      // The condition reads wakeAt_ anew each time, because transmit() may lower it meanwhile. The
      // wait gives the mutex up, which lets the other side go on.
      wake_.wait(lock, [&] { return now_ >= wakeAt_[side]; });
      waiting_[side] = false;
    }
  }

  // Called with the mutex held. Moves the clock to the earliest wake-up time once no unfinished
  // side is still working, so a thread that is merely slow in real time can't cause a time-out.
  void advanceIfAllWait() {
    int64_t next = INT64_MAX;
    for (int side = 0; side < 2; ++side) {
      if (done_[side]) continue;
      if (!waiting_[side]) return;  // that side is still at work at the present moment
      next = std::min(next, wakeAt_[side]);
    }
    // A side that was woken but has not run yet still counts as waiting, with a wake-up time no
    // later than now_. The comparison then holds the clock until that side has dealt with its
    // moment. With both sides finished, next keeps its starting value and the clock stays.
    if (next != INT64_MAX && next > now_) now_ = next;
    wake_.notify_all();
  }

  Noise noise_;
  std::mt19937 rng_[2];
  std::mutex mutex_;
  std::condition_variable wake_;
  int64_t now_ = 0;
  // inbox_[side] holds the bytes on their way to that side, each with its arrival time.
  std::deque<std::pair<int64_t, uint8_t>> inbox_[2];
  bool waiting_[2] = {false, false};
  bool done_[2] = {false, false};
  // Has a meaning only while waiting_ is set for the same side.
  int64_t wakeAt_[2] = {0, 0};
};
TwinLine* TwinLine::current = nullptr;

struct TwinOutcome {
  int sent;
  int received;
  Bytes data;
  Bytes got;
};

// Runs one transfer with a thread for each engine and returns both results, the file sent and the
// file received. The seed of the noise also picks the file's contents, so a failing seed can be
// run again by itself.
TwinOutcome runTwin(int blockSize, size_t fileBytes, TwinLine::Noise noise, bool wholeRuns = false) {
  TwinOutcome out;
  out.data = patternData(fileBytes, noise.seed);
  FILE* source = fileWith(out.data);
  FILE* sink = std::tmpfile();
  TwinLine line(noise);
  std::thread sender([&] {
    out.sent = xmodemSend(blockSize, source, TwinLine::callbacks(0, wholeRuns));
    // Reported only after the engine has returned, when it makes no further call on the line.
    line.finished(0);
  });
  std::thread receiver([&] {
    out.received = xmodemReceive(sink, TwinLine::callbacks(1, wholeRuns));
    line.finished(1);
  });
  // Both threads must end before the results and the sink are read: they write into out and the
  // files, and line is destroyed when this function returns.
  sender.join();
  receiver.join();
  out.got = fileContents(sink);
  std::fclose(source);
  std::fclose(sink);
  return out;
}

TEST(XmodemTwinLine, CleanLineDeliversEveryBlockSize) {
  for (int blockSize : {128, 1024}) {
   for (bool wholeRuns : {false, true}) {
    SCOPED_TRACE(std::to_string(blockSize) + (wholeRuns ? ", whole runs" : ", byte by byte"));
    const TwinOutcome o = runTwin(blockSize, 5000, {0, 0, 0, 1}, wholeRuns);
    EXPECT_EQ(o.sent, xmodemSuccess);
    EXPECT_EQ(o.received, xmodemSuccess);
    // 5000 bytes grow to 5120 with either block size, as 40 blocks of 128 or as 5 of 1024.
    EXPECT_EQ(o.got, padded(o.data, size_t(blockSize)));
   }
  }
}

TEST(XmodemTwinLine, NoisyLineNeverGivesSuccessWithDamagedData) {
  struct Case {
    const char* what;
    int blockSize;
    double flip, drop, duplicate;
  };
  const Case cases[] = {
      {"1K, mixed 1e-3", 1024, 3.3e-4, 3.3e-4, 3.3e-4},
      {"128, mixed 3e-3", 128, 1e-3, 1e-3, 1e-3},
      {"128, drops 3e-3", 128, 0, 3e-3, 0},
      {"128, duplicates 3e-3", 128, 0, 0, 3e-3},
      {"1K, flips 1e-3", 1024, 1e-3, 0, 0},
  };
  constexpr uint32_t seeds = 40;
  for (const auto& c : cases) {
    int delivered = 0;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
      // Half the seeds with whole runs on both sides: a run ends anywhere in a damaged block.
      const bool wholeRuns = seed % 2 == 0;
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed) + (wholeRuns ? ", whole runs" : ""));
      const TwinOutcome o = runTwin(c.blockSize, 6000, {c.flip, c.drop, c.duplicate, seed}, wholeRuns);
      // Only a receiver's success puts a file in place; a sender's success must match it.
      if (o.received == xmodemSuccess) {
        // Compared with the padded file, since the receiver keeps the fill: 6000 bytes become 6016
        // with blocks of 128 and 6144 with blocks of 1024.
        ASSERT_EQ(o.got, padded(o.data, size_t(c.blockSize))) << "success with damaged data";
        delivered += 1;
      }
      if (o.sent == xmodemSuccess) {
        // Checked in this direction only. If the last ACK gets lost, the receiver may have the
        // whole file while the sender reports a failure.
        EXPECT_EQ(o.received, xmodemSuccess);
      }
    }
    SCOPED_TRACE(c.what);
    // More than 20 of the 40 seeds must deliver. Without this, engines that failed every transfer
    // would pass, as they would never report success with damaged data.
    EXPECT_GT(delivered, int(seeds) / 2) << "most transfers get through";
  }
}

// ---------------------------------------------------------------------------------------------

TEST(XmodemCrc, KnownValues) {
  struct Case {
    const char* text;
    uint16_t crc;
  };
  const Case cases[] = {
      {"123456789", 0x31C3},  // the published check value of CRC-16/XMODEM
      {"", 0x0000},
      {"A", 0x58E5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.text);
    const int length = int(std::strlen(c.text));
    // The reference itself is held against fixed values first; the comparisons further down are
    // worth only as much as it is.
    EXPECT_EQ(crcOf(bytes, size_t(length)), c.crc) << "the reference";
    EXPECT_EQ(crc16UpdateBytes(0, bytes, length), c.crc);
    uint16_t crc = 0;
    for (int i = 0; i < length; ++i) crc = crc16Update(crc, bytes[i]);
    EXPECT_EQ(crc, c.crc);
  }
  // The engines' CRC against the bit-by-bit reference: every register value, with bytes that
  // set every bit position against it.
  for (uint32_t reg = 0; reg <= 0xFFFF; ++reg) {
    // What a step does to the register depends on its high byte combined with the new byte by
    // exclusive or. The value reg >> 8 makes that zero, 0 leaves the high byte as it is and 0xFF
    // inverts it.
    for (uint8_t byte : {uint8_t(0), uint8_t(0xFF), uint8_t(reg), uint8_t(reg >> 8), uint8_t(reg * 31 + 7)}) {
      ASSERT_EQ(crc16Update(uint16_t(reg), byte), crcStepByBits(uint16_t(reg), byte)) << reg << ", " << int(byte);
    }
  }
  // Runs of every length up to a few dozen bytes and of a block's, from any register value.
  const Bytes data = patternData(3008, 7);  // the longest run at the largest offset
  for (uint16_t start : {uint16_t(0), uint16_t(0x1D0F), uint16_t(0xFFFF), uint16_t(0x8000)}) {
    // The two offsets start the run at different alignments, in case the engine handles several
    // bytes at a time.
    for (int offset : {0, 3}) {
      std::vector<int> lengths;
      for (int length = 0; length <= 40; ++length) lengths.push_back(length);
      // 1029 is a 1K block with header and CRC. The longest run at the larger offset ends at 3 +
      // 2999 = 3002, inside the 3008 bytes of data.
      lengths.insert(lengths.end(), {127, 128, 1024, 1029, 2999});
      for (int length : lengths) {
        uint16_t want = start;
        for (int i = 0; i < length; ++i) want = crcStepByBits(want, data[size_t(offset + i)]);
        ASSERT_EQ(crc16UpdateBytes(start, data.data() + offset, length), want)
            << "from " << start << ", " << length << " bytes at " << offset;
      }
    }
  }
  // A block followed by its own CRC leaves zero: what the receiver's check rests on.
  Bytes block = patternData(128);
  const uint16_t crc = crcOf(block.data(), block.size());
  block.push_back(uint8_t(crc >> 8));
  block.push_back(uint8_t(crc & 0xFF));
  // Holds because the register starts at 0 and the CRC follows with its high byte first, so each
  // check byte cancels what is left in the register.
  EXPECT_EQ(crc16UpdateBytes(0, block.data(), int(block.size())), 0);
}

int reported = 0;
std::string reportedText;
void recordStatus(int32_t blocks, int32_t bytes, const char* text) {
  // Counts a call only if both counts are -1, the values that reportResult passes for counts that
  // have not changed.
  reported += blocks == -1 && bytes == -1 ? 1 : 0;
  reportedText = text;
}
Bytes cancelSent;
int recordByte(uint8_t b) {
  cancelSent.push_back(b);
  return -1;  // refusals do not stop the sequence
}

TEST(XmodemReport, ShowsTheMessageWithCountsUnchanged) {
  // The callbacks are plain functions and keep their results in globals, so these are reset before
  // use.
  reported = 0;
  cancelSent.clear();
  XmodemCallbacks cb{};
  cb.showStatus = recordStatus;
  EXPECT_EQ(reportResult(xmodemCrcHighTimeout, cb), xmodemCrcHighTimeout);
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(reportedText, "Timed out waiting for data - line 487");
  // With no status operation set, nothing is shown and the code is still handed back.
  EXPECT_EQ(reportResult(xmodemSuccess, XmodemCallbacks{}), xmodemSuccess) << "no status operation";

  sendCancelSequence(recordByte);
  // recordByte refuses every byte, yet all 16 must have been offered.
  EXPECT_EQ(cancelSent, cancelSequence());
}

}  // namespace
