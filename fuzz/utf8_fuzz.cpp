// The caller's UTF-8 as the host's CP437 (the translation of a UTF-8 terminal's input). The first
// byte chooses where the rest is cut into two reads. Always: the cut changes nothing, no byte
// comes out that no byte went in for, and the host's own bytes made UTF-8 come back as they were.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/cp437.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* in = data + 1;
  size_t count = size - 1;
  size_t cut = count ? data[0] % (count + 1) : 0;

  std::string whole, pieces;
  Utf8ToCp437 once, twice;
  once.feed(in, count, &whole);
  twice.feed(in, cut, &pieces);
  twice.feed(in + cut, count - cut, &pieces);
  FUZZ_CHECK(whole == pieces);
  FUZZ_CHECK(whole.size() <= count);
  // ASCII stands for itself: an input of ASCII only comes out as it went in.
  bool ascii = true;
  for (size_t i = 0; i < count; ++i) ascii = ascii && in[i] < 0x80;
  if (ascii) FUZZ_CHECK(whole == std::string(reinterpret_cast<const char*>(in), count));

  // Every CP437 byte has a character: the host's bytes sent as UTF-8 and read back are the same.
  std::string utf8;
  cp437ToUtf8(in, count, &utf8);
  std::string back;
  Utf8ToCp437 round;
  round.feed(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), &back);
  FUZZ_CHECK(back == std::string(reinterpret_cast<const char*>(in), count));
  return 0;
}
