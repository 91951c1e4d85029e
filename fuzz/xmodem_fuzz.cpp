// The XMODEM receiver on a scripted line. Byte 0 is the escape E of the script that follows:
// E E is the byte E; E x (x even) a wait that passes without a byte; E x (x odd) the byte x
// with a line error. Any other byte is one byte from the sender. After the script the line is
// silent. Byte 1: bit 0 the line refuses what the receiver sends from the n-th byte on
// (n = byte 1 >> 1, times 16); bit 0 clear, the local key stops the transfer at that count.
// Whatever comes, the file holds whole blocks and the result is one of the codes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "files/xmodem.h"
#include "fuzz_check.h"

namespace {

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at;
  uint8_t escape;
  long receives;
  long transmits;
  long failTransmitFrom;  // -1: never
  long abortFrom;         // -1: never
};
Script script;

// Far more than any run of time-outs and retries of a sound receiver.
constexpr long receiveLimit = 2000000;

int receive(int32_t waitMs, int* lineError) {
  FUZZ_CHECK(waitMs >= 0);
  FUZZ_CHECK(++script.receives < receiveLimit);
  if (lineError) *lineError = 0;
  if (script.at >= script.size) return -1;
  uint8_t b = script.data[script.at++];
  if (b != script.escape) return b;
  if (script.at >= script.size) return -1;
  uint8_t x = script.data[script.at++];
  if (x == script.escape) return x;
  if (x % 2 == 0) return -1;
  if (lineError) *lineError = 1;
  return x;
}

int transmit(uint8_t) {
  ++script.transmits;
  return script.failTransmitFrom >= 0 && script.transmits >= script.failTransmitFrom ? -1 : 0;
}

int abortRequested() { return script.abortFrom >= 0 && script.receives >= script.abortFrom; }

void showStatus(int32_t, int32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static FILE* file = std::tmpfile();
  if (!file || ftruncate(fileno(file), 0) != 0) std::abort();
  std::rewind(file);

  long count = long(data[1] >> 1) * 16;
  bool failLine = data[1] & 1;
  script = Script{data + 2, size - 2, 0, data[0], 0, 0, -1, -1};
  if (count > 0 && failLine) script.failTransmitFrom = count;
  if (count > 0 && !failLine) script.abortFrom = count;

  XmodemCallbacks callbacks{transmit, receive, showStatus, abortRequested, nullptr};
  int result = xmodemReceive(file, callbacks);
  FUZZ_CHECK(result >= 0 && result < xmodemResultCount);
  std::fflush(file);
  long length = std::ftell(file);
  FUZZ_CHECK(length >= 0 && length % 128 == 0);
  // Every byte written came off the line once.
  FUZZ_CHECK(length <= long(size));
  return 0;
}
