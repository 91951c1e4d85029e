// The least a program can do for an XMODEM-CRC transfer on its standard input and output: one
// send a block, one poll and one receive an answer, a table CRC, no threads, no screen. The
// transfer benchmark runs it against the same caller programs as the host, over the same kind of
// connection, to show what the connection itself costs.
//
//   xmodem_floor send FILE 128|1024     waits for the receiver's C, sends FILE, ends with EOT
//   xmodem_floor receive FILE           asks with C, writes the blocks to FILE until EOT and a
//                                       quiet second after it
//   xmodem_floor spin send|receive ...  the same, but each wait first asks the connection again
//                                       and again for up to 200 microseconds before it sleeps in
//                                       poll: what a short spin would buy on this machine (an
//                                       answer that comes within it needs no wake-up on either
//                                       side), and at what CPU.
//
// Exits 0 on a whole transfer, 1 otherwise.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr uint8_t soh = 0x01, stx = 0x02, eot = 0x04, ack = 0x06, nak = 0x15, can = 0x18, crcAsk = 'C';
constexpr int answerMs = 10000;

uint16_t crcTable[256];

void makeTable() {
  for (int b = 0; b < 256; ++b) {
    uint16_t crc = uint16_t(b << 8);
    for (int i = 0; i < 8; ++i) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    crcTable[b] = crc;
  }
}

uint16_t crcOf(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ crcTable[(crc >> 8) ^ p[i]]);
  return crc;
}

// Bytes that came and are not yet taken.
uint8_t inBuf[4096];
size_t inHave = 0, inAt = 0;
bool spin = false;

constexpr int64_t spinNs = 200000;

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Asks for input without sleeping for spinNs, then sleeps in poll for the rest of waitMs: the
// bytes read, or -1.
ssize_t spinRead(int waitMs) {
  const int64_t start = nowNs();
  do {
    ssize_t n = recv(0, inBuf, sizeof inBuf, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  } while (nowNs() - start < spinNs);
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return -1;
  return read(0, inBuf, sizeof inBuf);
}

// The next byte within waitMs, or -1.
int getByte(int waitMs) {
  if (inAt == inHave) {
    ssize_t n;
    if (spin) {
      n = spinRead(waitMs);
    } else {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return -1;
      n = read(0, inBuf, sizeof inBuf);
    }
    if (n <= 0) return -1;
    inHave = size_t(n);
    inAt = 0;
  }
  return inBuf[inAt++];
}

bool sendAll(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

int sendFile(const char* path, size_t blockSize) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return 1;
  int c;
  do {
    c = getByte(answerMs);
  } while (c >= 0 && c != crcAsk);
  if (c < 0) return 1;
  std::vector<uint8_t> block(3 + blockSize + 2);
  for (uint8_t number = 1;; ++number) {
    size_t got = std::fread(block.data() + 3, 1, blockSize, f);
    if (got == 0) break;
    std::memset(block.data() + 3 + got, 0x1A, blockSize - got);
    block[0] = blockSize == 1024 ? stx : soh;
    block[1] = number;
    block[2] = uint8_t(~number);
    uint16_t crc = crcOf(block.data() + 3, blockSize);
    block[3 + blockSize] = uint8_t(crc >> 8);
    block[4 + blockSize] = uint8_t(crc);
    for (;;) {
      if (!sendAll(block.data(), block.size())) return 1;
      c = getByte(answerMs);
      if (c == ack) break;
      if (c != nak && c != crcAsk) return 1;
    }
  }
  for (int tries = 0; tries < 10; ++tries) {
    const uint8_t end = eot;
    if (!sendAll(&end, 1)) return 1;
    if (getByte(answerMs) == ack) return 0;
  }
  return 1;
}

int receiveFile(const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  uint8_t answer = crcAsk;
  uint8_t expected = 1;
  std::vector<uint8_t> block(1024 + 4);
  for (;;) {
    if (!sendAll(&answer, 1)) return 1;
    int start = getByte(answerMs);
    if (start == eot) {
      // The host's receiver answers an EOT only after a quiet second (an 0x04 of a block whose
      // start was lost is no end); so does this one.
      while (getByte(1000) >= 0) {
      }
      const uint8_t done = ack;
      sendAll(&done, 1);
      return std::fclose(f) == 0 ? 0 : 1;
    }
    if (start == can || start < 0) return 1;
    size_t size = start == stx ? 1024 : 128;
    size_t want = size + 4;
    for (size_t i = 0; i < want; ++i) {
      int c = getByte(1000);
      if (c < 0) return 1;
      block[i] = uint8_t(c);
    }
    uint16_t crc = crcOf(block.data() + 2, size);
    bool good = block[0] == uint8_t(~block[1]) && block[2 + size] == uint8_t(crc >> 8) &&
                block[3 + size] == uint8_t(crc);
    answer = good ? ack : nak;
    if (good && block[0] == expected) {
      if (std::fwrite(block.data() + 2, 1, size, f) != size) return 1;
      ++expected;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  makeTable();
  if (argc > 1 && std::strcmp(argv[1], "spin") == 0) {
    spin = true;
    --argc;
    ++argv;
  }
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return sendFile(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (argc == 3 && std::strcmp(argv[1], "receive") == 0) return receiveFile(argv[2]);
  std::fprintf(stderr, "usage: xmodem_floor [spin] send FILE 128|1024 | [spin] receive FILE\n");
  return 2;
}
