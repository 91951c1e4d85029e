#include "host/waiting.h"

#include <cstring>

#include "config/settings.h"
#include "host/call.h"
#include "host/titles.h"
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

const char* const chatEnabledText = "Chat Mode <ENABLED> ";
const char* const chatDisabledText = "Chat Mode <DISABLED>";

void putRow(int16_t row, const char* text) { putCentered(row, 1, 80, settings.textAttr, text); }

void drawChatRow() { putRow(14, settings.chatMode == 1 ? chatEnabledText : chatDisabledText); }

int64_t nowSeconds() { return platform().monotonicMs() / 1000; }

// Time of day as hour x 100 + minute.
int clockHHMM() {
  WallTime t;
  platform().wallClock(&t);
  return t.hour * 100 + t.minute;
}

// The modem has been told to answer: wait for its reply, learn the speed, let the line settle.
void completeAnswer() {
  clearScreen();
  do {
    modemReadResponse(connectReadMs);
  } while (settings.response[0] == 0 && !platform().stopSignalled());
  modemConnectSpeed();
  settings.localLogon = 0;
  for (int i = 0; i < answerDotCount; ++i) {
    showText(".");
    delayMs(answerDotPauseMs);
  }
  newLine(2, 1);
}

void redrawWaiting() {
  serialPurgeInput(settings.port);
  setCursor(0);
  clearScreen();
  drawWaitingScreen();
}

// The keys of the waiting screen; 1 when the operator asked for a local logon.
int handleKey() {
  if (!platform().keyReady()) return 0;
  int key = platform().keyRead();
  if (key == keyEsc) {
    settings.stopFlag = 1;
  } else if (key == keyEnter) {
    markCall();
    clearScreen();
    settings.localLogon = 1;
    setCursor(1);
    settings.currentUser = -1;
    return 1;
  } else if (key == 0) {
    if (platform().keyRead() == scanF1) {
      settings.chatMode = settings.chatMode == 1 ? 0 : 1;
      drawChatRow();
    }
  }
  return 0;
}

}  // namespace

void drawWaitingScreen() {
  putRow(8, hostTitleText);
  putRow(9, hostMakerText);
  putRow(11, "Waiting for Ring");
  putRow(16, "Press <RETURN> once for local logon");
  putRow(17, "Press <ESC> to exit Corvella");
  putRow(12, settings.ringback == 1 ? " Ringback Enabled " : " Ringback Not Enabled ");
  drawChatRow();
  putRow(20, "Press <F1> to toggle Chat Mode");
}

void markCall() {
  WallTime t;
  platform().wallClock(&t);
  settings.markHour = int16_t(t.hour);
  settings.markMinute = int16_t(t.minute);
}

int eventDue(int mode) {
  if (settings.eventHour < 0) return 0;  // an invalid EVENT: line never falls due
  int event = settings.eventHour * 100 + settings.eventMinute;
  int now = clockHHMM();
  if (mode == 0) return event == now ? 1 : 0;
  if (mode != 1) return 0;
  int mark = settings.markHour * 100 + settings.markMinute;
  if (mark > now) {  // midnight has passed since the mark
    if (event <= now) event += 2400;
    now += 2400;
  }
  return (mark <= event && event <= now) ? 1 : 0;
}

int ringbackWait() {
  fillArea(11, 5, 10, 70, settings.textAttr, ' ');
  putRow(11, "Waiting for Ringback");
  std::memset(settings.response, 0, 20);
  int64_t t0 = nowSeconds();
  while (!platform().stopSignalled()) {
    modemReadResponse(pacingReadMs);
    int64_t since = nowSeconds() - t0;
    if (std::strstr(settings.response, "RING")) {
      if (since <= ringbackSameCallSeconds) {
        t0 = nowSeconds();  // still the rings of the first call
      } else if (since > ringbackGiveUpSeconds) {
        return 0;
      } else {
        sendText("ATA\r", 1000);
        return 1;
      }
    } else if (since > ringbackGiveUpSeconds) {
      return 0;
    }
  }
  return 0;
}

void waitForCalls() {
  int answered = 0;
  while (!settings.stopFlag) {
    if (settings.expertMode == 1) settings.expertMode = 0;
    if (settings.eventDefined == 1) settings.stopFlag = int16_t(eventDue(0));
    modemReadResponse(pacingReadMs);

    if (settings.isdnMode == 1 && serialRing(settings.port) && serialAnswer(settings.port)) {
      settings.localLogon = 0;
      markCall();
      answered = 1;
    }

    if (std::strstr(settings.response, "RING")) {
      markCall();
      if (settings.ringback == 1) {
        answered = ringbackWait();
        if (!answered) {
          redrawWaiting();
          if (settings.eventDefined == 1) settings.stopFlag = int16_t(eventDue(1));
        }
      } else {
        sendText("ATA\r", 1000);
        answered = 1;
      }
      if (answered) completeAnswer();
    }

    if (handleKey()) answered = 1;
    if (platform().stopSignalled()) settings.stopFlag = 1;

    if (answered) {
      runCall();
      answered = 0;
      redrawWaiting();
      if (settings.stopFlag == 0 && settings.eventDefined == 1) {
        settings.stopFlag = int16_t(eventDue(1));
      }
      std::memset(settings.response, 0, responseClearBytes);
    }
  }
}
