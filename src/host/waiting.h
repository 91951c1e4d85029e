// Waiting for calls: the waiting screen, answering (directly, by ring-back or on the ISDN ring
// line), the operator's keys, and the daily call event.
#pragma once
#include <cstdint>

// The ring of a call belongs to the previous ring while it comes at most this soon after it.
constexpr int ringbackSameCallSeconds = 8;
// The call back must ring within this many seconds of the last ring; as long without a ring
// ends the wait.
constexpr int ringbackGiveUpSeconds = 60;

// Writes the rows of the waiting screen (the caller clears the screen first).
void drawWaitingScreen();
// The loop: serves calls and local logons until settings.stopFlag is set.
void waitForCalls();
// Waits for the caller to ring again: 1 when the second call was answered, 0 when it gave up.
int ringbackWait();
// Records the current hour and minute in settings.markHour and markMinute.
void markCall();
// mode 0: 1 when the event time is now; mode 1: 1 when it passed since the last mark; else 0.
int eventDue(int mode);
