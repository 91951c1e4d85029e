/*
 * Turns the platform's wall clock into one line of text with English day and month names, and
 * question marks for a value out of range.
 */
#include "config/strings.h"

#include <cstdio>

#include "platform/seam.h"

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
  // snprintf returns the length the whole text needs, so a cut one counts as size - 1: 24
  // characters become 9 at size 10.
  return n < size ? n : size - 1;
}
