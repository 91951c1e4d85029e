// The XMODEM engines: a sender and a receiver for XMODEM (8-bit checksum), XMODEM-CRC and
// 1K-XMODEM. They know nothing of the host: they reach the line, the status display and the
// local abort key only through the plain function pointers of XmodemCallbacks.
#pragma once
#include <cstdint>
#include <cstdio>

// Protocol bytes.
constexpr uint8_t xmodemSoh = 0x01;         // starts a 128-byte block
constexpr uint8_t xmodemStx = 0x02;         // starts a 1024-byte block
constexpr uint8_t xmodemEot = 0x04;         // end of transfer
constexpr uint8_t xmodemAck = 0x06;
constexpr uint8_t xmodemBs = 0x08;          // second half of the cancel sequence
constexpr uint8_t xmodemNak = 0x15;         // also the request to start in checksum mode
constexpr uint8_t xmodemCan = 0x18;
constexpr uint8_t xmodemCrcRequest = 0x43;  // 'C': the request to start in CRC mode
constexpr uint8_t xmodemSub = 0x1A;         // fill of the last, short block

// What receive answers when the line is gone.
constexpr int xmodemLineGone = -2;

struct XmodemCallbacks {
  // Queues one byte for the line: 0 done, anything else when the line cannot take it.
  int (*transmit)(uint8_t byte);
  // Waits up to waitMs for one byte: 0..255, -1 when the time passed, or xmodemLineGone at once
  // when the line is gone (carrier lost, program ending): the transfer then ends with
  // xmodemNotOnline without its cancel sequence. Sets *lineError (when the pointer is not null)
  // to non-zero for a byte that came with a line error, else to 0.
  int (*receive)(int32_t waitMs, int* lineError);
  // Progress: a negative count leaves that count as shown; a null text blanks the message.
  // May be null.
  void (*showStatus)(int32_t blockCount, int32_t byteCount, const char* text);
  // Non-zero when the local side wants the transfer stopped. May be null.
  int (*abortRequested)();
  // Returns when every byte queued by transmit has left for the line (the host's serialDrain).
  // Called once by the sender, before its first EOT. May be null.
  void (*drainLine)();
  // Queues count bytes for the line at once, as count calls of transmit would: 0 when all were
  // queued, anything else when the line cannot take them. May be null: transmit then gets each
  // byte of a block.
  int (*transmitBytes)(const uint8_t* bytes, int count);
  // Takes up to most bytes that have already arrived, without waiting; the count taken (0 when
  // none is waiting or the line is gone). Each is a byte that receive would have returned at once
  // and without a line error. May be null: receive then gets each byte of a block.
  int (*receiveWaiting)(uint8_t* bytes, int most);
};

constexpr int xmodemFlagCrc = 0x01;  // XmodemBlock.flags: two CRC bytes follow the data

// The block under construction and the running counters of one transfer.
struct XmodemBlock {
  int32_t blocksDone;
  int32_t bytesDone;  // whole block lengths, fill bytes included
  uint8_t startByte;  // SOH or STX
  uint8_t blockNumber;
  uint8_t blockComplement;
  uint8_t data[1024];
  uint16_t dataLength;  // 128 or 1024
  uint8_t checksum;
  uint16_t crc;
  uint8_t flags;
};

// Transfer results; xmodemResultTexts holds the message of each.
enum XmodemResult : int {
  xmodemSuccess = 0,
  xmodemNullTransmit = 1,
  xmodemNullReceive = 2,
  xmodemReceiverCancelled = 3,
  xmodemSenderCancelled = 4,
  xmodemUserCancelled = 5,
  xmodemReadError = 6,
  xmodemWriteError = 7,
  xmodemAckTimeout = 8,
  xmodemNakTimeout = 9,
  xmodemSohTimeout = 10,
  xmodemDataTimeout = 11,
  xmodemFinalAckTimeout = 12,
  xmodemInvalidStart = 13,
  xmodemHeaderMismatch = 14,
  xmodemCrcIncorrect = 15,
  xmodemChecksumIncorrect = 16,
  xmodemOutOfSequence = 17,
  xmodemCharacterError = 18,
  xmodemNotOnline = 19,
  xmodemBlockNak = 20,
  xmodemNumberTimeout = 21,      // waiting for the block number
  xmodemComplementTimeout = 22,  // waiting for the block number's complement
  xmodemBlockDataTimeout = 23,   // waiting for a data byte
  xmodemCrcHighTimeout = 24,     // waiting for the first CRC byte
};
constexpr int xmodemResultCount = 25;
extern const char* const xmodemResultTexts[xmodemResultCount];

// One control-byte exchange of the receiver: send the byte, wait for one of the replies.
struct XmodemExchange {
  uint8_t controlByte;
  uint16_t tries;
  int32_t waitMs;  // per try
  const uint8_t* replies;
  uint16_t replyCount;
};
extern const XmodemExchange xmodemStartCrc;
extern const XmodemExchange xmodemStartChecksum;
extern const XmodemExchange xmodemAfterBadBlock;
extern const XmodemExchange xmodemAfterGoodBlock;

// Shows the message of code with both counts unchanged; returns code.
int reportResult(int code, const XmodemCallbacks& callbacks);
// CAN eight times, then BS eight times; refusals of transmit are ignored.
void sendCancelSequence(int (*transmit)(uint8_t byte));
// One byte into a CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection).
uint16_t crc16Update(uint16_t crc, uint8_t byte);
// count bytes into the CRC, as crc16Update on each in turn.
uint16_t crc16UpdateBytes(uint16_t crc, const uint8_t* bytes, int count);

// Sends the open stream from its current position: 1024-byte blocks when blockSize is 1024,
// else 128-byte blocks. Returns an XmodemResult, reported through showStatus. Never closes file.
int xmodemSend(int blockSize, FILE* file, const XmodemCallbacks& callbacks);
// Transmits the prepared block until it is acknowledged (0) or the transfer must end (a result,
// already reported). transmit and receive must not be null.
int xmodemSendBlock(XmodemBlock* block, const XmodemCallbacks& callbacks);

// Receives one file into the open stream, whole blocks with the sender's fill. Returns an
// XmodemResult, reported through showStatus. Never closes file. An EOT ends the transfer only
// when the line stays quiet for a second after it, when no refused new block is still owed,
// and when the stream has taken every byte.
int xmodemReceive(FILE* file, const XmodemCallbacks& callbacks);
// Sends the exchange's control byte until one of its replies comes (0; the byte is stored in
// *lastByte) or the transfer must end (a result, already reported). Any other byte costs one
// try once the line is quiet again; after it the ACK exchange answers with NAK.
int xmodemExchange(const XmodemExchange& exchange, uint8_t* lastByte,
                   const XmodemCallbacks& callbacks);
// Reads and checks the rest of one block after its start byte (dataLength and the CRC flag set):
// 0 when it is sound, else the code of the first fault, shown as a status.
int xmodemReceiveBlock(XmodemBlock* block, const XmodemCallbacks& callbacks);
