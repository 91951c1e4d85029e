// The date and time as the host shows and logs them; the text helpers of platform/text.h.
#pragma once

#include "platform/text.h"

// Writes the local date and time as "Thu Jan 02 14:05:09 1992" (no line end) into out, cut to
// fit size bytes; returns the number of characters written.
int dateTimeText(char* out, int size);
