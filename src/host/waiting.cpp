#include "host/waiting.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "host/call.h"
#include "host/run.h"
#include "host/titles.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line/modem.h"
#include "platform/deadline.h"
#include "platform/seam.h"
#include "screen/window.h"
#include "serial/serial.h"

namespace {

constexpr int keyEsc = 27;
constexpr int keyEnter = 13;
constexpr int scanF1 = 59;
constexpr int answerDotCount = 10;
constexpr int32_t answerDotPauseMs = 500;
constexpr int32_t pacingReadMs = 1000;
constexpr int32_t connectReadMs = 10000;
constexpr int responseClearBytes = 128;

// Both texts are 20 characters long, the first by its trailing blank, so either one centred on the
// row covers the other completely.
const char* const chatEnabledText = "Chat Mode <ENABLED> ";
const char* const chatDisabledText = "Chat Mode <DISABLED>";

void putRow(HostRun& host, int16_t row, const char* text) {
  putCentered(host.screen, row, 1, 80, host.config.textAttr, text);
}

void drawChatRow(HostRun& host) { putRow(host, 14, host.chatMode == 1 ? chatEnabledText : chatDisabledText); }

// Monotonic time, so a change of the wall clock cannot stretch or shorten the ring-back intervals.
int64_t nowSeconds() { return platform().monotonicMs() / 1000; }

// Time of day as hour x 100 + minute.
int clockHHMM() {
  WallTime t;
  platform().wallClock(&t);
  return t.hour * 100 + t.minute;
}

// The modem has been told to answer: wait for its reply, learn the speed, let the line settle.
void completeAnswer(HostRun& host) {
  clearScreen(host.screen);
  // There is no limit on the tries: a silent modem holds the host here until a stop signal.
  do {
    modemReadResponse(host.port, host.response, connectReadMs);
  } while (host.response[0] == 0 && !platform().stopSignalled());
  host.connectSpeed = modemConnectSpeed(hostModem(host), host.connectSpeed);
  host.localLogon = 0;
  // The call's first text: the dots that let the line settle.
  Call call = callStart(host.config, host.response, host.port, host.screen);
  // Ten dots at 500 ms each take about five seconds.
  for (int i = 0; i < answerDotCount; ++i) {
    showText(call, ".");
    delayMs(answerDotPauseMs);
  }
  newLine(call, 2, 1);
}

void redrawWaiting(HostRun& host) {
  serialPurgeInput(host.port);
  setCursor(host.screen, 0);
  clearScreen(host.screen);
  drawWaitingScreen(host);
}

// The keys of the waiting screen; 1 when the operator asked for a local logon.
int handleKey(HostRun& host) {
  if (!platform().keyReady()) return 0;
  int key = platform().keyRead();
  if (key == keyEsc) {
    host.stopFlag = 1;
  } else if (key == keyEnter) {
    markCall(host);
    clearScreen(host.screen);
    host.localLogon = 1;
    setCursor(host.screen, 1);
    return 1;
  } else if (key == 0) {
    // An extended key arrives as 0 and then its scan code. This second read also uses up the code
    // of keys other than F1, which the next pass would otherwise take for a key.
    if (platform().keyRead() == scanF1) {
      host.chatMode = host.chatMode == 1 ? 0 : 1;
      drawChatRow(host);
    }
  }
  return 0;
}

}  // namespace

void drawWaitingScreen(HostRun& host) {
  putRow(host, 8, hostTitleText);
  putRow(host, 9, hostMakerText);
  putRow(host, 11, "Waiting for Ring");
  putRow(host, 16, "Press <RETURN> once for local logon");
  putRow(host, 17, "Press <ESC> to exit Corvella");
  putRow(host, 12, host.config.ringback == 1 ? " Ringback Enabled " : " Ringback Not Enabled ");
  drawChatRow(host);
  putRow(host, 20, "Press <F1> to toggle Chat Mode");
  // Each node of a host of several has a screen of its own: which one this is, below the rest.
  if (host.config.nodeCount > 1) {
    char node[32];
    std::snprintf(node, sizeof node, "Node %d of %d", host.log.node, int(host.config.nodeCount));
    putRow(host, 22, node);
  }
}

void markCall(HostRun& host) {
  WallTime t;
  platform().wallClock(&t);
  host.markHour = int16_t(t.hour);
  host.markMinute = int16_t(t.minute);
}

int eventDue(HostRun& host, int mode) {
  if (host.config.eventHour < 0) return 0;  // an invalid EVENT: line never falls due
  int event = host.config.eventHour * 100 + host.config.eventMinute;
  int now = clockHHMM();
  // Holds for the whole minute of the event.
  if (mode == 0) return event == now ? 1 : 0;
  if (mode != 1) return 0;
  int mark = host.markHour * 100 + host.markMinute;
  if (mark > now) {  // midnight has passed since the mark
    // Marked at 23:50, now 00:20, event 00:10: event becomes 2410 and now 2420, and 2350 <= 2410
    // <= 2420 makes it due. An event at 23:55 lies before midnight and stays 2355, also due.
    if (event <= now) event += 2400;
    now += 2400;
  }
  return (mark <= event && event <= now) ? 1 : 0;
}

int ringbackWait(HostRun& host) {
  fillArea(host.screen, 11, 5, 10, 70, host.config.textAttr, ' ');
  putRow(host, 11, "Waiting for Ringback");
  // The reply still holds the RING that led here; zeroing its start makes it an empty string.
  std::memset(host.response, 0, 20);
  int64_t t0 = nowSeconds();
  while (!platform().stopSignalled()) {
    modemReadResponse(host.port, host.response, pacingReadMs);
    int64_t since = nowSeconds() - t0;
    if (std::strstr(host.response, "RING")) {
      // Rings at 0, 6 and 12 seconds count as one call, as t0 moves with each; a ring at 40 is
      // then 28 seconds after the last and gets answered.
      if (since <= ringbackSameCallSeconds) {
        t0 = nowSeconds();  // still the rings of the first call
      } else if (since > ringbackGiveUpSeconds) {
        return 0;
      } else {
        sendText(host.port, "ATA\r", 1000);
        return 1;
      }
    } else if (since > ringbackGiveUpSeconds) {
      return 0;
    }
  }
  return 0;
}

void waitForCalls(HostRun& host) {
  int answered = 0;
  while (!host.stopFlag) {
    // As a warm boot's new configuration on this node, between calls.
    if (takeOtherNodesReload(host)) redrawWaiting(host);
    if (host.config.eventDefined == 1) host.stopFlag = int16_t(eventDue(host, 0));
    modemReadResponse(host.port, host.response, pacingReadMs);

    if (host.config.isdnMode == 1 && serialRing(host.port) && serialAnswer(host.port)) {
      host.localLogon = 0;
      markCall(host);
      answered = 1;
    }

    if (std::strstr(host.response, "RING")) {
      markCall(host);
      if (host.config.ringback == 1) {
        answered = ringbackWait(host);
        if (!answered) {
          redrawWaiting(host);
          if (host.config.eventDefined == 1) host.stopFlag = int16_t(eventDue(host, 1));
        }
      } else {
        sendText(host.port, "ATA\r", 1000);
        answered = 1;
      }
      if (answered) completeAnswer(host);
    }

    if (handleKey(host)) answered = 1;
    if (platform().stopSignalled()) host.stopFlag = 1;

    if (answered) {
      Call call = hostNewCall(host);
      runCall(host, call);
      answered = 0;
      // A warm boot's new configuration takes over between calls.
      if (host.reloaded) {
        host.config = *host.reloaded;
        host.reloaded.reset();
      }
      redrawWaiting(host);
      if (host.stopFlag == 0 && host.config.eventDefined == 1) {
        host.stopFlag = int16_t(eventDue(host, 1));
      }
      std::memset(host.response, 0, responseClearBytes);
    }
  }
}
