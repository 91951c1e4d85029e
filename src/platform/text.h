// Text helpers shared by every layer: DOS names and answers compare without regard to the case
// of the letters a..z, whatever the locale.
#pragma once

// The letter a..z in upper case; any other character as it is.
char upperLetter(char c);
// Turns every letter a..z of text into upper case, in place; returns the text's length.
int upperCaseInPlace(char* text);
// 1 when a and b are the same text but for the case of the letters a..z, else 0.
int namesEqual(const char* a, const char* b);
