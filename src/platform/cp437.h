// Code page 437, the host's character set, beside Unicode and UTF-8: what the operator's screen
// shows for each byte, and the translation for a caller whose terminal speaks UTF-8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The character the PC shows for byte c (the control codes as their glyphs).
char32_t cp437ToUnicode(uint8_t c);
// The byte 128..255 that shows character u, or -1 when the upper half has none.
int cp437UpperFromUnicode(char32_t u);

// The host's bytes for a UTF-8 terminal: 0..127 as they are (control codes keep their meaning),
// 128..255 as the UTF-8 of their characters. Appends to out.
void cp437ToUtf8(const uint8_t* in, size_t count, std::string* out);

// Bytes as the screen shows them, in UTF-8: every byte as its glyph, the control codes too.
// Appends to out.
void cp437GlyphsToUtf8(const uint8_t* in, size_t count, std::string* out);

// A caller's UTF-8 as CP437 bytes, across reads (a character may be split between two).
// ASCII passes as it is; a character of the upper half becomes its byte; any other character,
// and every byte that is no part of a well-formed character, becomes one '?'.
class Utf8ToCp437 {
 public:
  // Appends the bytes of the characters that `in` completes; a character left open waits for
  // the next call.
  void feed(const uint8_t* in, size_t count, std::string* out);

 private:
  char32_t partial_ = 0;
  int need_ = 0;         // continuation bytes still to come
  char32_t least_ = 0;   // the smallest value the open sequence may encode (no overlong forms)
};
