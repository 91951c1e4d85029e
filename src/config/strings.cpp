#include "config/strings.h"

#include <cstdio>

#include "platform/seam.h"

int upperCaseInPlace(char* text) {
  int length = 0;
  for (; text[length]; ++length) {
    if (text[length] >= 'a' && text[length] <= 'z') text[length] = char(text[length] - 'a' + 'A');
  }
  return length;
}

int dateTimeText(char* out, int size) {
  static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (size <= 0) return 0;
  WallTime now;
  platform().wallClock(&now);
  const char* weekday = now.weekday >= 0 && now.weekday < 7 ? weekdays[now.weekday] : "???";
  const char* month = now.month >= 1 && now.month <= 12 ? months[now.month - 1] : "???";
  int n = std::snprintf(out, size_t(size), "%s %s %02d %02d:%02d:%02d %04d", weekday, month, now.day,
                        now.hour, now.minute, now.second, now.year);
  if (n < 0) {
    out[0] = 0;
    return 0;
  }
  return n < size ? n : size - 1;
}

int namesEqual(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? char(*a - 'a' + 'A') : *a;
    char y = *b >= 'a' && *b <= 'z' ? char(*b - 'a' + 'A') : *b;
    if (x != y) return 0;
  }
  return *a == *b ? 1 : 0;
}
