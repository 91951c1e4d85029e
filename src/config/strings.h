// Text helpers shared by every module.
#pragma once

// Turns every letter a..z of text into upper case, in place; returns the text's length.
int upperCaseInPlace(char* text);
// 1 when a and b are the same text but for the case of the letters a..z, else 0.
int namesEqual(const char* a, const char* b);

// Writes the local date and time as "Thu Jan 02 14:05:09 1992" (no line end) into out, cut to
// fit size bytes; returns the number of characters written.
int dateTimeText(char* out, int size);
