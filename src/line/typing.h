// Free-form typing: running text over several lines with word wrap, into the shared line
// buffers (the call's lines), from the line and the operator's keyboard alike, echoed on both
// screens. Message mode fills numbered message lines; chat mode types on and on.
#pragma once
#include <cstdint>

struct Call;

constexpr int16_t typeModeMessage = 0;
constexpr int16_t typeModeChat = 1;

// The most lines a message holds.
constexpr int typeMessageLines = 20;

// Types lines of width characters. Message mode (the caller empties the line buffers first):
// the index of the last line typed (0..19) when Enter on an empty line or the 20th line ended
// the typing, -1 when the first line stayed empty. Chat mode types on buffers 0 and 1 in turn
// until the operator's F1. Both: 0 at once on F1 at the operator's keyboard; -1 at once, with
// no line end, after idleTimeoutMs without a key, when the watched carrier is lost or the
// program is asked to end.
int typeLines(Call& call, int16_t width, int16_t mode, int32_t idleTimeoutMs);

// Moves the last word of a full line (after its last blank or punctuation other than the
// apostrophe, looked for among the last 20 characters) to the start of carry, and cuts line
// after that break. The number of characters moved: 0 when no break is there or it is the
// last character.
int wrapLastWord(char* line, char* carry);
