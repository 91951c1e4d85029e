/*
 * Keeps one deadline, stored as whole seconds and milliseconds of the monotonic clock, which the
 * waits here share. A new start replaces it even while delayMsUnless loops, so a stop callback
 * that starts a wait changes when the outer one ends.
 */
#include "platform/deadline.h"

#include "platform/seam.h"

namespace {
int32_t deadlineSeconds = 0;
int16_t deadlineMilliseconds = 0;
}  // namespace

void deadlineStart(int32_t durationMs) {
  int16_t secondsPart = 0;
  int32_t millisPart = durationMs;
  if (durationMs >= 1000) {
    secondsPart = int16_t(durationMs / 1000);
    millisPart = durationMs % 1000;
  }
  int64_t now = platform().monotonicMs();
  int32_t seconds = int32_t(now / 1000) + secondsPart;
  int32_t millis = int32_t(now % 1000) + millisPart;
  // A deadline in the last 50 ms of a second moves to the start of the next one.
  if (millis > 950 && millis <= 1000) {
    // Started at 5700 ms for 280 ms, the sum is 980, so the deadline becomes second 6, millisecond
    // 0.
    millis = 0;
    seconds += 1;
  }
  if (millis > 1000) {
    seconds += 1;
    millis -= 1000;
  }
  deadlineSeconds = seconds;
  deadlineMilliseconds = int16_t(millis);
}

int deadlineExpired() {
  int64_t now = platform().monotonicMs();
  int32_t seconds = int32_t(now / 1000);
  int32_t millis = int32_t(now % 1000);
  if (seconds < deadlineSeconds) return 0;
  if (seconds > deadlineSeconds) return 1;
  return millis > deadlineMilliseconds ? 1 : 0;
}

// The added 1 matches the strict comparison in deadlineExpired: a deadline at 6 s 0 ms passes at
// 6001.
int64_t deadlineExpiryMs() { return int64_t(deadlineSeconds) * 1000 + deadlineMilliseconds + 1; }

void deadlineWait() {
  if (!deadlineExpired()) platform().waitUntil(deadlineExpiryMs());
}

void delayMs(int32_t durationMs) {
  deadlineStart(durationMs);
  while (!deadlineExpired()) platform().waitUntil(deadlineExpiryMs());
}

int delayMsUnless(int32_t durationMs, const Watch& stop) {
  deadlineStart(durationMs);
  for (;;) {
    if (stop && stop()) return -1;
    if (deadlineExpired()) return 0;
    platform().waitUntil(deadlineExpiryMs());
  }
}
