/*
 * Changes case by arithmetic on a..z alone, and compares names by folding both sides one character
 * at a time.
 */
#include "platform/text.h"

char upperLetter(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

int upperCaseInPlace(char* text) {
  int length = 0;
  for (; text[length]; ++length) text[length] = upperLetter(text[length]);
  return length;
}

int namesEqual(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upperLetter(*a) != upperLetter(*b)) return 0;
  // The loop also ends when one text runs out; only two terminators match here, so COM and COM1
  // differ.
  return *a == *b ? 1 : 0;
}
