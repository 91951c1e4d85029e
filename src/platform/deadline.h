// The one deadline behind every wait in the host, on the platform's monotonic clock.
#pragma once
#include <cstdint>

#include "platform/watch.h"

// Starts the deadline durationMs from now (replacing the one running).
void deadlineStart(int32_t durationMs);
// 1 when the deadline has passed, else 0. Before the first start the deadline counts as passed.
int deadlineExpired();
// Waits durationMs, blocking (not spinning); the deadline is replaced.
void delayMs(int32_t durationMs);
// As delayMs, but ends early once stop() answers non-zero: -1 then, else 0. stop may be null.
int delayMsUnless(int32_t durationMs, const Watch& stop);
// Blocks until the deadline passes or an event (line, key, signal) may have happened.
void deadlineWait();
// The monotonic millisecond at which the deadline counts as passed.
int64_t deadlineExpiryMs();
