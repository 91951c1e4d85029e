#include "files/xmodem.h"

#include <cassert>
#include <cstring>

const char* const xmodemResultTexts[xmodemResultCount] = {
    "Transmission Successful",
    "NULL Transmit function pointer",
    "NULL Receive function pointer",
    "Receiver cancelled the transfer",
    "Sender cancelled the transfer",
    "User cancelled the transfer",
    "Error reading the file",
    "Error writing the file",
    "Timed out waiting for data pack ACK",
    "Timed out waiting for initial NAK",
    "Timed out waiting for SOH",
    "Timed out waiting for data",
    "Timed out waiting for final ACK",
    "Invalid char waiting for SOH",
    "Block mismatch in packet header",
    "CRC is incorrect",
    "Checksum is incorrect",
    "Block out of sequence",
    "Received character error",
    "Modem is not online",
    "Block NAK Received",
    "Timed out waiting for data - line 432",
    "Timed out waiting for data - line 444",
    "Timed out waiting for data - line 469",
    "Timed out waiting for data - line 487",
};

namespace {

constexpr uint16_t crc16Polynomial = 0x1021;
constexpr int cancelBytes = 8;              // of CAN, then of BS
constexpr int32_t drainQuietMs = 1000;      // a drained line has been quiet this long
constexpr int32_t handshakeWaitMs = 60000;  // for the receiver's start request
constexpr int handshakeOthersLimit = 10;    // bytes that are no start request
constexpr int32_t blockAnswerWaitMs = 10000;
constexpr int blockRetryLimit = 10;  // retransmissions after the first
constexpr int32_t eotAnswerWaitMs = 60000;
// EOTs sent again after the first: a modem that echoes (its caller gone) returns every EOT as
// "not ACK", and a phase that only silence ends would never end.
constexpr int eotRetryLimit = 10;
constexpr int32_t blockByteWaitMs = 2000;   // each byte inside a block, and after a CAN
constexpr int cancelsToEnd = 2;
constexpr int extraEotLimit = 10;  // EOTs that may follow the first before it is answered

// The CRC a byte leaves in a register that was zero, from the bitwise definition (the byte
// enters the top of the register; eight shifts, the polynomial put in wherever a one leaves).
// A register's next value is then its low byte moved up, against the entry of what leaves.
// Row k (k > 0) holds what the same byte leaves after k more zero bytes, so that eight bytes can
// be taken at once: the CRC is linear, and each byte's share is looked up apart.
constexpr int crcRows = 8;
struct CrcTable {
  uint16_t entry[crcRows][256];
};
constexpr CrcTable makeCrcTable() {
  CrcTable table{};
  for (int byte = 0; byte < 256; ++byte) {
    uint32_t x = uint32_t(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      x <<= 1;
      if (x & 0x10000u) x ^= 0x10000u | crc16Polynomial;
    }
    table.entry[0][byte] = uint16_t(x);
  }
  for (int row = 1; row < crcRows; ++row) {
    for (int byte = 0; byte < 256; ++byte) {
      const uint16_t before = table.entry[row - 1][byte];
      table.entry[row][byte] = uint16_t((before << 8) ^ table.entry[0][before >> 8]);
    }
  }
  return table;
}
constexpr CrcTable crcTable = makeCrcTable();

const uint8_t startReplies[] = {xmodemSoh, xmodemStx, xmodemCan};
const uint8_t blockReplies[] = {xmodemSoh, xmodemStx, xmodemCan, xmodemEot};

void noStatus(int32_t, int32_t, const char*) {}
int neverAbort() { return 0; }

XmodemCallbacks withDefaults(const XmodemCallbacks& given) {
  XmodemCallbacks callbacks = given;
  if (callbacks.showStatus == nullptr) callbacks.showStatus = noStatus;
  if (callbacks.abortRequested == nullptr) callbacks.abortRequested = neverAbort;
  return callbacks;
}

// Reads until the line has been quiet for a second, so stale bytes cannot pass for an answer.
void drainInput(const XmodemCallbacks& callbacks) {
  while (callbacks.receive(drainQuietMs, nullptr) >= 0) {
  }
}

// The sender's drain: as drainInput, but a CRC request or NAK that is the last byte before the
// line went quiet is a receiver started promptly asking to begin, not stale input. That byte,
// or -1.
int drainKeepingRequest(const XmodemCallbacks& callbacks) {
  int last = -1;
  for (int c; (c = callbacks.receive(drainQuietMs, nullptr)) >= 0;) last = c & 0xFF;
  return last == xmodemCrcRequest || last == xmodemNak ? last : -1;
}

// Ends with code after the cancel sequence.
int cancelWith(int code, const XmodemCallbacks& callbacks) {
  sendCancelSequence(callbacks.transmit);
  return reportResult(code, callbacks);
}

uint8_t checksumOf(const uint8_t* bytes, int count) {
  uint8_t sum = 0;
  for (int i = 0; i < count; ++i) sum = uint8_t(sum + bytes[i]);
  return sum;
}

// The block's check over its data, of the kind its CRC flag asks for (the other one is 0).
void computeCheck(XmodemBlock* block) {
  const bool crcMode = (block->flags & xmodemFlagCrc) != 0;
  block->crc = crcMode ? crc16UpdateBytes(0, block->data, block->dataLength) : 0;
  block->checksum = crcMode ? 0 : checksumOf(block->data, block->dataLength);
}

// Sends the whole block with the check computeCheck left in it; 0, or non-zero when the line
// refused a byte. The block goes to the line in one piece where the line takes whole runs.
int transmitBlock(const XmodemBlock* block, const XmodemCallbacks& callbacks) {
  const int length = block->dataLength;
  uint8_t frame[3 + sizeof block->data + 2];
  frame[0] = block->startByte;
  frame[1] = block->blockNumber;
  frame[2] = block->blockComplement;
  std::memcpy(frame + 3, block->data, size_t(length));
  int count = 3 + length;
  if ((block->flags & xmodemFlagCrc) != 0) {
    frame[count++] = uint8_t(block->crc >> 8);
    frame[count++] = uint8_t(block->crc & 0xFF);
  } else {
    frame[count++] = block->checksum;
  }
  if (callbacks.transmitBytes != nullptr) return callbacks.transmitBytes(frame, count) != 0 ? -1 : 0;
  for (int i = 0; i < count; ++i) {
    if (callbacks.transmit(frame[i]) != 0) return -1;
  }
  return 0;
}

// The file's next block, read and its check computed while the block before it waits for its
// answer, so that an ACK is followed by the next block at once. Nothing of it reaches the line
// before that ACK.
struct ReadAhead {
  FILE* file;
  XmodemBlock next;  // data, dataLength, flags, crc and checksum
  size_t got = 0;     // data bytes from the file; the rest is fill
  bool error = false;
  bool ready = false;
};

void readAhead(ReadAhead* ahead) {
  if (ahead == nullptr || ahead->ready) return;
  ahead->ready = true;
  XmodemBlock& next = ahead->next;
  ahead->got = std::fread(next.data, 1, next.dataLength, ahead->file);
  ahead->error = ahead->got < next.dataLength && std::ferror(ahead->file);
  if (ahead->got == 0 || ahead->error) return;
  std::memset(next.data + ahead->got, xmodemSub, next.dataLength - ahead->got);
  computeCheck(&next);
}

// xmodemSendBlock's loop; ahead, when given, is read after the first transmission.
int sendBlockReadingAhead(XmodemBlock* block, const XmodemCallbacks& callbacks, ReadAhead* ahead);

bool isReply(const XmodemExchange& exchange, uint8_t byte) {
  for (int i = 0; i < exchange.replyCount; ++i) {
    if (exchange.replies[i] == byte) return true;
  }
  return false;
}

// One byte inside a block: the byte, or -(code) for a time-out (timeoutCode) or a line error.
int blockByte(const XmodemCallbacks& callbacks, int timeoutCode) {
  int lineError = 0;
  const int c = callbacks.receive(blockByteWaitMs, &lineError);
  if (c == xmodemLineGone) return -xmodemNotOnline;
  if (c < 0) return -timeoutCode;
  if (lineError != 0) return -xmodemCharacterError;
  return c & 0xFF;
}

// A sender that has sent EOT waits for the answer, so a true EOT is followed by a quiet line
// (or by more EOTs). Anything else came with it: the 0x04 was a byte of a block. 1 when it
// stands alone, 0 when not, xmodemLineGone when the line went before that was known.
int eotStandsAlone(const XmodemCallbacks& callbacks) {
  for (int eots = 0; eots < extraEotLimit; ++eots) {
    const int c = callbacks.receive(drainQuietMs, nullptr);
    if (c == xmodemLineGone) return c;
    if (c < 0) return 1;
    if (c != xmodemEot) {
      drainInput(callbacks);
      return 0;
    }
  }
  return 1;
}

// Faults that xmodemReceiveBlock finds after the block number and its complement were read and
// agreed: the number of the refused block is known.
bool headerWasSound(int fault) {
  return fault == xmodemCrcIncorrect || fault == xmodemChecksumIncorrect ||
         fault == xmodemBlockDataTimeout || fault == xmodemCrcHighTimeout ||
         fault == xmodemDataTimeout;
}

}  // namespace

const XmodemExchange xmodemStartCrc = {xmodemCrcRequest, 10, 3000, startReplies,
                                       uint16_t(sizeof startReplies)};
const XmodemExchange xmodemStartChecksum = {xmodemNak, 10, 10000, startReplies,
                                            uint16_t(sizeof startReplies)};
const XmodemExchange xmodemAfterBadBlock = {xmodemNak, 10, 10000, blockReplies,
                                            uint16_t(sizeof blockReplies)};
const XmodemExchange xmodemAfterGoodBlock = {xmodemAck, 10, 10000, blockReplies,
                                             uint16_t(sizeof blockReplies)};

int reportResult(int code, const XmodemCallbacks& callbacks) {
  assert(code >= 0 && code < xmodemResultCount);
  if (callbacks.showStatus != nullptr) callbacks.showStatus(-1, -1, xmodemResultTexts[code]);
  return code;
}

void sendCancelSequence(int (*transmit)(uint8_t byte)) {
  for (int i = 0; i < cancelBytes; ++i) transmit(xmodemCan);
  for (int i = 0; i < cancelBytes; ++i) transmit(xmodemBs);
}

uint16_t crc16Update(uint16_t crc, uint8_t byte) {
  return uint16_t((crc << 8) ^ crcTable.entry[0][(crc >> 8) ^ byte]);
}

uint16_t crc16UpdateBytes(uint16_t crc, const uint8_t* bytes, int count) {
  const auto& t = crcTable.entry;
  int i = 0;
  // The register meets the first two of every eight bytes; the other six enter as they are.
  for (; i + crcRows <= count; i += crcRows) {
    const uint8_t* b = bytes + i;
    crc = uint16_t(t[7][(crc >> 8) ^ b[0]] ^ t[6][(crc & 0xFF) ^ b[1]] ^ t[5][b[2]] ^ t[4][b[3]] ^
                   t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
  }
  for (; i < count; ++i) crc = uint16_t((crc << 8) ^ t[0][(crc >> 8) ^ bytes[i]]);
  return crc;
}

int xmodemSendBlock(XmodemBlock* block, const XmodemCallbacks& given) {
  const XmodemCallbacks callbacks = withDefaults(given);
  assert(callbacks.transmit != nullptr && callbacks.receive != nullptr);
  computeCheck(block);
  return sendBlockReadingAhead(block, callbacks, nullptr);
}

namespace {

int sendBlockReadingAhead(XmodemBlock* block, const XmodemCallbacks& callbacks, ReadAhead* ahead) {
  int retries = 0;
  for (;;) {
    if (retries > blockRetryLimit) return cancelWith(xmodemAckTimeout, callbacks);
    if (callbacks.abortRequested() != 0) return cancelWith(xmodemUserCancelled, callbacks);
    if (transmitBlock(block, callbacks) != 0) return reportResult(xmodemNotOnline, callbacks);
    readAhead(ahead);

    int cancels = 0;
    bool answered = false;
    while (!answered) {
      int lineError = 0;
      const int c = callbacks.receive(blockAnswerWaitMs, &lineError);
      if (c == xmodemLineGone) return reportResult(xmodemNotOnline, callbacks);
      if (c < 0) {
        retries += 1;
        reportResult(xmodemAckTimeout, callbacks);
        answered = true;
      } else if (lineError != 0) {
        reportResult(xmodemCharacterError, callbacks);
      } else if (c == xmodemAck) {
        block->blocksDone += 1;
        block->bytesDone += block->dataLength;
        callbacks.showStatus(block->blocksDone, block->bytesDone, nullptr);
        return 0;
      } else if (c == xmodemNak) {
        reportResult(xmodemBlockNak, callbacks);
        retries += 1;
        answered = true;
      } else if (c == xmodemCan) {
        cancels += 1;
        if (cancels >= cancelsToEnd) return cancelWith(xmodemReceiverCancelled, callbacks);
      }
      // Any other byte is line noise: keep waiting for the answer.
    }
  }
}

}  // namespace

int xmodemSend(int blockSize, FILE* file, const XmodemCallbacks& given) {
  const XmodemCallbacks callbacks = withDefaults(given);
  if (callbacks.transmit == nullptr) return reportResult(xmodemNullTransmit, callbacks);
  if (callbacks.receive == nullptr) return reportResult(xmodemNullReceive, callbacks);

  XmodemBlock block;
  std::memset(&block, 0, sizeof block);
  callbacks.showStatus(0, 0, "");
  int request = drainKeepingRequest(callbacks);

  int others = 0;
  int cancels = 0;
  for (bool started = false; !started;) {
    if (others >= handshakeOthersLimit) return reportResult(xmodemNakTimeout, callbacks);
    int lineError = 0;
    const int c = request >= 0 ? request : callbacks.receive(handshakeWaitMs, &lineError);
    request = -1;
    if (c == xmodemLineGone) return reportResult(xmodemNotOnline, callbacks);
    if (lineError != 0 && c >= 0) return cancelWith(xmodemCharacterError, callbacks);
    if (c < 0) return cancelWith(xmodemNakTimeout, callbacks);
    if (c == xmodemNak) {
      block.flags = uint8_t(block.flags & ~xmodemFlagCrc);
      started = true;
    } else if (c == xmodemCrcRequest) {
      block.flags = uint8_t(block.flags | xmodemFlagCrc);
      started = true;
    } else if (c == xmodemCan) {
      cancels += 1;
      if (cancels >= cancelsToEnd) return cancelWith(xmodemReceiverCancelled, callbacks);
    } else {
      cancels = 0;
      others += 1;
    }
  }

  if (blockSize == 1024) {
    block.dataLength = 1024;
    block.startByte = xmodemStx;
  } else {
    block.dataLength = 128;
    block.startByte = xmodemSoh;
  }

  block.blockNumber = 1;
  ReadAhead ahead{file, block};
  readAhead(&ahead);
  for (bool last = false; !last;) {
    if (ahead.error) return cancelWith(xmodemReadError, callbacks);
    if (ahead.got == 0) break;
    last = ahead.got < block.dataLength;
    std::memcpy(block.data, ahead.next.data, block.dataLength);
    block.crc = ahead.next.crc;
    block.checksum = ahead.next.checksum;
    ahead.ready = false;
    block.blockComplement = uint8_t(255 - block.blockNumber);
    const int result = sendBlockReadingAhead(&block, callbacks, last ? nullptr : &ahead);
    if (result != 0) return result;
    readAhead(last ? nullptr : &ahead);
    block.blockNumber = uint8_t(block.blockNumber + 1);
  }

  if (callbacks.drainLine != nullptr) callbacks.drainLine();
  for (int eots = 0; eots <= eotRetryLimit; ++eots) {
    if (callbacks.transmit(xmodemEot) != 0) return reportResult(xmodemNotOnline, callbacks);
    int lineError = 0;
    const int c = callbacks.receive(eotAnswerWaitMs, &lineError);
    if (c == xmodemLineGone) return reportResult(xmodemNotOnline, callbacks);
    if (c < 0) return reportResult(xmodemFinalAckTimeout, callbacks);
    if (c == xmodemAck && lineError == 0) return reportResult(xmodemSuccess, callbacks);
    // Anything else, NAK included, asks for the EOT again.
  }
  return reportResult(xmodemFinalAckTimeout, callbacks);
}

int xmodemExchange(const XmodemExchange& exchange, uint8_t* lastByte,
                   const XmodemCallbacks& given) {
  const XmodemCallbacks callbacks = withDefaults(given);
  assert(callbacks.transmit != nullptr && callbacks.receive != nullptr);
  uint8_t controlByte = exchange.controlByte;
  for (int tries = 0; tries < exchange.tries;) {
    if (callbacks.abortRequested() != 0) return cancelWith(xmodemUserCancelled, callbacks);
    if (callbacks.transmit(controlByte) != 0) return reportResult(xmodemNotOnline, callbacks);
    int lineError = 0;
    const int c = callbacks.receive(exchange.waitMs, &lineError);
    if (c == xmodemLineGone) return reportResult(xmodemNotOnline, callbacks);
    if (c < 0) {
      tries += 1;
      continue;
    }
    if (lineError != 0) return reportResult(xmodemCharacterError, callbacks);
    *lastByte = uint8_t(c & 0xFF);
    if (isReply(exchange, *lastByte)) return 0;
    // Most likely a block whose start byte was damaged is arriving. One answer goes out once it
    // has passed: a control byte per byte of it would each be taken for the answer to a later
    // block. The sender gets NAK, not a second ACK, so that it repeats the block.
    drainInput(callbacks);
    if (controlByte == xmodemAck) controlByte = xmodemNak;
    tries += 1;
  }
  return reportResult(xmodemSohTimeout, callbacks);
}

int xmodemReceiveBlock(XmodemBlock* block, const XmodemCallbacks& given) {
  const XmodemCallbacks callbacks = withDefaults(given);
  assert(callbacks.receive != nullptr);
  int c = blockByte(callbacks, xmodemNumberTimeout);
  if (c < 0) return reportResult(-c, callbacks);
  block->blockNumber = uint8_t(c);
  c = blockByte(callbacks, xmodemComplementTimeout);
  if (c < 0) return reportResult(-c, callbacks);
  block->blockComplement = uint8_t(c);
  if (uint8_t(255 - block->blockNumber) != block->blockComplement) {
    return reportResult(xmodemHeaderMismatch, callbacks);
  }

  // What has already arrived is taken in one go; each byte still to come is waited for alone.
  const int length = block->dataLength;
  for (int i = 0; i < length;) {
    if (callbacks.receiveWaiting != nullptr) {
      const int taken = callbacks.receiveWaiting(block->data + i, length - i);
      if (taken > 0) {
        i += taken;
        continue;
      }
    }
    c = blockByte(callbacks, xmodemBlockDataTimeout);
    if (c < 0) return reportResult(-c, callbacks);
    block->data[i++] = uint8_t(c);
  }
  const bool crcMode = (block->flags & xmodemFlagCrc) != 0;
  const uint16_t crc = crcMode ? crc16UpdateBytes(0, block->data, length) : 0;
  const uint8_t checksum = crcMode ? 0 : checksumOf(block->data, length);
  block->crc = crc;
  block->checksum = checksum;

  if (crcMode) {
    c = blockByte(callbacks, xmodemCrcHighTimeout);
    if (c < 0) return reportResult(-c, callbacks);
    if (c != (crc >> 8)) return reportResult(xmodemCrcIncorrect, callbacks);
    c = blockByte(callbacks, xmodemDataTimeout);
    if (c < 0) return reportResult(-c, callbacks);
    if (c != (crc & 0xFF)) return reportResult(xmodemCrcIncorrect, callbacks);
  } else {
    c = blockByte(callbacks, xmodemDataTimeout);
    if (c < 0) return reportResult(-c, callbacks);
    if (c != checksum) return reportResult(xmodemChecksumIncorrect, callbacks);
  }
  return 0;
}

int xmodemReceive(FILE* file, const XmodemCallbacks& given) {
  const XmodemCallbacks callbacks = withDefaults(given);
  if (callbacks.transmit == nullptr) return reportResult(xmodemNullTransmit, callbacks);
  if (callbacks.receive == nullptr) return reportResult(xmodemNullReceive, callbacks);

  XmodemBlock block;
  std::memset(&block, 0, sizeof block);
  uint8_t expected = 1;
  uint8_t lastAccepted = 1;
  callbacks.showStatus(0, 0, "");
  drainInput(callbacks);

  uint8_t lastByte = 0;
  block.flags = xmodemFlagCrc;
  int result = xmodemExchange(xmodemStartCrc, &lastByte, callbacks);
  if (result == xmodemSohTimeout) {
    block.flags = 0;
    result = xmodemExchange(xmodemStartChecksum, &lastByte, callbacks);
  }
  if (result != 0) return result;

  // A new block was refused and has not arrived since: an EOT now would lose it.
  bool newBlockMissing = false;
  for (;;) {
    if (lastByte == xmodemEot) {
      const int alone = eotStandsAlone(callbacks);
      if (alone == xmodemLineGone) return reportResult(xmodemNotOnline, callbacks);
      if (!alone) {
        // A 0x04 among the bytes of a block whose start byte was lost: ask for the block again.
        result = xmodemExchange(xmodemAfterBadBlock, &lastByte, callbacks);
        if (result != 0) return result;
        continue;
      }
      if (newBlockMissing) return cancelWith(xmodemOutOfSequence, callbacks);
      // Data still in the stream's buffer may fail to reach the file: say so before the ACK
      // tells the sender that everything arrived.
      if (std::fflush(file) != 0 || std::ferror(file)) {
        return cancelWith(xmodemWriteError, callbacks);
      }
      if (callbacks.transmit(xmodemAck) != 0) return reportResult(xmodemNotOnline, callbacks);
      return reportResult(xmodemSuccess, callbacks);
    }
    if (lastByte == xmodemCan) {
      const int next = callbacks.receive(blockByteWaitMs, nullptr);
      if (next == xmodemLineGone) return reportResult(xmodemNotOnline, callbacks);
      if (next == xmodemCan) return cancelWith(xmodemSenderCancelled, callbacks);
      return reportResult(xmodemInvalidStart, callbacks);
    }
    block.startByte = lastByte;
    block.dataLength = lastByte == xmodemStx ? 1024 : 128;

    const int fault = xmodemReceiveBlock(&block, callbacks);
    if (fault == xmodemNotOnline) return fault;  // reported
    const bool good = fault == 0;
    if (good) {
      newBlockMissing = false;
      if (block.blockNumber == expected) {
        lastAccepted = expected;
        expected = uint8_t(expected + 1);
        const size_t written = std::fwrite(block.data, 1, block.dataLength, file);
        block.blocksDone += 1;
        block.bytesDone += int32_t(written);
        callbacks.showStatus(block.blocksDone, block.bytesDone, nullptr);
        if (written < block.dataLength) return cancelWith(xmodemWriteError, callbacks);
      } else if (block.blockNumber != lastAccepted) {
        return cancelWith(xmodemOutOfSequence, callbacks);
      }
      // A repeat of the block last written (its ACK was lost) is acknowledged again.
    } else if (headerWasSound(fault) && block.blockNumber == expected) {
      newBlockMissing = true;
    }

    if (good) {
      result = xmodemExchange(xmodemAfterGoodBlock, &lastByte, callbacks);
    } else {
      drainInput(callbacks);
      result = xmodemExchange(xmodemAfterBadBlock, &lastByte, callbacks);
    }
    if (result != 0) return result;
  }
}
