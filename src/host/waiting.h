// Waiting for calls: the waiting screen, answering (directly, by ring-back or on the ISDN ring
// line), the operator's keys, and the daily call event.
#pragma once
#include <cstdint>

struct HostRun;

// The ring of a call belongs to the previous ring while it comes at most this soon after it.
constexpr int ringbackSameCallSeconds = 8;
// The call back must ring within this many seconds of the last ring; as long without a ring
// ends the wait.
constexpr int ringbackGiveUpSeconds = 60;

// Writes the rows of the waiting screen (the caller clears the screen first).
void drawWaitingScreen(HostRun& host);
// The loop: serves calls and local logons until host.stopFlag is set.
void waitForCalls(HostRun& host);
// Waits for the caller to ring again: 1 when the second call was answered, 0 when it gave up.
int ringbackWait(HostRun& host);
// Records the current hour and minute in host.markHour and markMinute.
void markCall(HostRun& host);
// mode 0: 1 when the event time is now; mode 1: 1 when it passed since the last mark; else 0.
int eventDue(HostRun& host, int mode);
