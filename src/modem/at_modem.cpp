#include "modem/at_modem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "serial/line_device.h"

namespace {

constexpr size_t toHostCapBytes = 65536;  // results and echoes a host never reads are dropped
constexpr size_t commandLimitBytes = 60;  // characters after AT
constexpr int escapeLength = 3;           // escape characters in a row
constexpr uint8_t escapeOffAbove = 127;   // register S2 above this turns the escape off

int number(const std::string& s, size_t* i) {
  int v = 0;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && v < 1000) v = v * 10 + (s[(*i)++] - '0');
  return v;
}

}  // namespace

AtModem::AtModem(const AtModemOptions& options) : options_(options) { resetProfile(); }

void AtModem::incoming(int64_t nowMs) {
  state_ = AtCallState::ringing;
  nextRingMs_ = nowMs;  // the first ring at once
  lastRingMs_ = 0;
}

void AtModem::callerGone() { endCall(true); }

int AtModem::fromHost(const uint8_t* data, int count, int64_t nowMs, size_t callerRoomBytes) {
  int taken = 0;
  while (taken < count) {
    if (state_ == AtCallState::online) {
      if (toCaller.size() >= callerRoomBytes) break;
      int run = int(std::min(size_t(count - taken), callerRoomBytes - toCaller.size()));
      dataFromHost(data + taken, run, nowMs);
      taken += run;
    } else {
      commandByte(data[taken++], nowMs);  // may go online: the rest is data
    }
  }
  return taken;
}

void AtModem::fromCaller(const uint8_t* data, size_t size, int64_t nowMs) {
  if (state_ != AtCallState::online) return;  // nothing is connected to the host yet
  uint8_t escape = registers_[2];
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != escape) {
      // A run of bytes that the escape watch does not look at goes in one copy, with what
      // watchCallerEscape does for each of them.
      size_t end = i + 1;
      while (end < size && data[end] != escape) ++end;
      toHost.append(reinterpret_cast<const char*>(data + i), end - i);
      lastCallerByteMs_ = nowMs;
      callerEscapeRun_ = 0;
      if (!callerEscapeAtMs_.empty()) callerEscapeAtMs_.clear();
      i = end - 1;
      continue;
    }
    watchCallerEscape(data[i], nowMs);
    toHost.push_back(char(data[i]));
  }
}

void AtModem::dtrChanged(int64_t nowMs) { hostActive(nowMs); }

void AtModem::dtrDropped() {
  if (connected()) {
    endCall(false);
    hangUp_ = true;
  }
}

void AtModem::dtrRaised(int64_t nowMs) {
  if (options_.isdn && state_ == AtCallState::ringing) connect(false, nowMs);
}

void AtModem::tick(int64_t nowMs) {
  if (state_ == AtCallState::ringing && nextRingMs_ > 0 && nowMs >= nextRingMs_) {
    if (!options_.isdn) result("RING", 2);
    status_ |= lineStatusRi;
    riOffMs_ = nowMs + options_.ringOnMs;
    nextRingMs_ = nowMs + options_.ringIntervalMs;
    lastRingMs_ = nowMs;
    repeatMissedRing();
  }
  if (riOffMs_ > 0 && nowMs >= riOffMs_) {
    status_ &= ~lineStatusRi;
    riOffMs_ = 0;
  }
  if (state_ == AtCallState::online && escapeAtMs_ > 0 && nowMs >= escapeAtMs_) {
    escapeAtMs_ = 0;
    escapePluses_ = 0;
    state_ = AtCallState::onlineCommand;
    result("OK", 0);
  }
}

int64_t AtModem::nextDueMs() const {
  int64_t due = 0;
  for (int64_t at : {nextRingMs_, riOffMs_, escapeAtMs_})
    if (at > 0 && (due == 0 || at < due)) due = at;
  return due;
}

void AtModem::restartGuard(int64_t nowMs) {
  escapePluses_ = 0;
  escapeAtMs_ = 0;
  lastHostByteMs_ = nowMs;
}

// A caller who types an escape with its guard times gets it echoed by the host, and the echo
// has the guard times too. Each escape character of such a run is noted, so that the host's
// echo of it can be told from an escape of the host's own.
void AtModem::watchCallerEscape(uint8_t b, int64_t nowMs) {
  int64_t quiet = nowMs - lastCallerByteMs_;
  lastCallerByteMs_ = nowMs;
  bool shaped = b == registers_[2] &&
                (callerEscapeRun_ == 0 ? quiet >= options_.guardMs
                                       : callerEscapeRun_ < escapeLength && quiet < options_.guardMs);
  if (!shaped) {
    callerEscapeRun_ = 0;
    callerEscapeAtMs_.clear();
    return;
  }
  ++callerEscapeRun_;
  callerEscapeAtMs_.push_back(nowMs);
}

// True for the host's echo of an escape character the caller just sent (it takes that one).
bool AtModem::echoOfCaller(uint8_t b, int64_t nowMs) {
  while (!callerEscapeAtMs_.empty() && nowMs - callerEscapeAtMs_.front() > options_.echoWindowMs)
    callerEscapeAtMs_.pop_front();
  if (b != registers_[2] || callerEscapeAtMs_.empty()) return false;
  callerEscapeAtMs_.pop_front();
  return true;
}

void AtModem::dataFromHost(const uint8_t* data, int count, int64_t nowMs) {
  if (!transparent_ && count > 0) {
    uint8_t escape = registers_[2];
    if (escape > escapeOffAbove) {
      // What watchEscape does for bytes that are not the escape character, once.
      lastHostByteMs_ = nowMs;
      escapePluses_ = 0;
      escapeAtMs_ = 0;
    } else {
      // Once a byte other than the escape character has gone, no escape character of the
      // same run has its guard time before it, so the rest changes nothing: unless notes of
      // the caller's own escape wait for their echo.
      for (int i = 0; i < count; ++i) {
        watchEscape(data[i], nowMs);
        if (data[i] != escape && callerEscapeAtMs_.empty() && options_.guardMs > 0) break;
      }
    }
  }
  toCaller.append(reinterpret_cast<const char*>(data), size_t(count));
}

// "+++" (the character of register S2) with a guard time of silence before and after it
// returns to command mode; S2 above 127 turns the escape off. Only what the host sends counts,
// and of that not the echo of the caller's own escape.
void AtModem::watchEscape(uint8_t b, int64_t nowMs) {
  int64_t quiet = nowMs - lastHostByteMs_;
  lastHostByteMs_ = nowMs;
  if (registers_[2] > escapeOffAbove || b != registers_[2] || echoOfCaller(b, nowMs)) {
    escapePluses_ = 0;
    escapeAtMs_ = 0;
    return;
  }
  if (escapePluses_ == 0 ? quiet >= options_.guardMs
                         : (escapePluses_ < escapeLength && quiet < options_.guardMs)) {
    ++escapePluses_;
  } else {
    escapePluses_ = 0;
  }
  escapeAtMs_ = escapePluses_ == escapeLength ? nowMs + options_.guardMs : 0;
}

void AtModem::connect(bool announce, int64_t nowMs) {
  state_ = AtCallState::online;
  lastHostByteMs_ = nowMs;
  lastCallerByteMs_ = nowMs;
  nextRingMs_ = 0;
  riOffMs_ = 0;
  escapePluses_ = 0;
  escapeAtMs_ = 0;
  callerEscapeRun_ = 0;
  callerEscapeAtMs_.clear();
  status_ = lineStatusDcd;
  if (announce) connectResult();
}

void AtModem::connectResult() {
  int32_t speed = speed_ > 0 ? speed_ : 9600;
  char text[24];
  std::snprintf(text, sizeof text, "CONNECT %d", int(speed));
  int code = 1;
  switch (speed) {
    case 1200: code = 5; break;
    case 2400: code = 10; break;
    case 4800: code = 11; break;
    case 9600: code = 12; break;
    case 7200: code = 13; break;
    case 14400: code = 15; break;
    case 19200: code = 16; break;
    case 38400: code = 28; break;
  }
  result(text, code);
}

// Ends the call: callerClosed gives "NO CARRIER" when the call was connected.
void AtModem::endCall(bool callerClosed) {
  bool wasConnected = connected();
  state_ = AtCallState::idle;
  nextRingMs_ = 0;
  riOffMs_ = 0;
  escapeAtMs_ = 0;
  escapePluses_ = 0;
  status_ = 0;
  if (callerClosed) toCaller.clear();
  if (callerClosed && wasConnected) result("NO CARRIER", 3);
}

void AtModem::append(const char* text) {
  if (toHost.size() < toHostCapBytes) toHost.append(text);
}

void AtModem::result(const char* text, int code) {
  if (quiet_) return;
  if (verbose_) {
    append("\r\n");
    append(text);
    append("\r\n");
  } else {
    char numeric[8];
    std::snprintf(numeric, sizeof numeric, "%d\r", code);
    append(numeric);
  }
}

void AtModem::resetProfile() {
  echo_ = true;
  verbose_ = true;
  quiet_ = false;
  std::memset(registers_, 0, sizeof registers_);
  registers_[2] = '+';
  registers_[3] = '\r';
  registers_[4] = '\n';
  registers_[5] = 8;
}

// The host spoke to the modem: a RING given shortly before may have gone into its replies
// or a purge of its input, so it is repeated once the host has been quiet a while.
void AtModem::hostActive(int64_t nowMs) {
  hostActiveMs_ = nowMs;
  repeatMissedRing();
}

void AtModem::repeatMissedRing() {
  if (state_ != AtCallState::ringing || lastRingMs_ == 0) return;
  if (hostActiveMs_ <= lastRingMs_ - options_.missedRingRepeatMs) return;
  // Counted from the host's latest activity, so a command sent byte by byte across a few
  // milliseconds gives one repeat, not one for its first byte and another for its last.
  int64_t repeatAt = std::max(lastRingMs_, hostActiveMs_) + options_.missedRingRepeatMs;
  nextRingMs_ = std::min(lastRingMs_ + options_.ringIntervalMs, repeatAt);
}

// A byte of the host in command mode: collected into an AT command line and echoed.
void AtModem::commandByte(uint8_t b, int64_t nowMs) {
  hostActive(nowMs);
  if (echo_) {
    char e[2] = {char(b), 0};
    if (b) append(e);
  }
  if (!inCommand_) {
    bool isA = b == 'A' || b == 'a';
    bool isT = b == 'T' || b == 't';
    if (sawA_ && isT) {
      inCommand_ = true;
      command_.clear();
      sawA_ = false;
    } else {
      sawA_ = isA;
    }
    return;
  }
  if (b == '\r') {
    inCommand_ = false;
    if (command_.size() > commandLimitBytes) result("ERROR", 4);
    else execute(command_, nowMs);
    return;
  }
  if (b == 8 || b == 127) {
    if (!command_.empty()) command_.pop_back();
    return;
  }
  if (b == '\n' || b == ' ' || b < 32) return;
  if (command_.size() <= commandLimitBytes) command_.push_back(char(b >= 'a' && b <= 'z' ? b - 32 : b));
}

void AtModem::execute(const std::string& c, int64_t nowMs) {
  size_t i = 0;
  while (i < c.size()) {
    char k = c[i++];
    switch (k) {
      case 'A':
        if (state_ == AtCallState::ringing) {
          connect(true, nowMs);
        } else {
          result("NO CARRIER", 3);
        }
        return;
      case 'D':
        result("NO CARRIER", 3);  // no outgoing line
        return;
      case 'O':
        number(c, &i);
        if (state_ == AtCallState::onlineCommand) {
          state_ = AtCallState::online;
          lastHostByteMs_ = nowMs;
          connectResult();
        } else {
          result("NO CARRIER", 3);
        }
        return;
      case 'H':
        if (number(c, &i) == 0 && connected()) {
          endCall(false);
          hangUp_ = true;
        }
        break;
      case 'Z':
        number(c, &i);
        resetProfile();
        break;
      case 'E': echo_ = number(c, &i) != 0; break;
      case 'V': verbose_ = number(c, &i) != 0; break;
      case 'Q': quiet_ = number(c, &i) != 0; break;
      case 'S': {
        int reg = number(c, &i);
        if (i < c.size() && c[i] == '=') {
          ++i;
          int v = number(c, &i);
          if (reg >= 0 && reg < 256) registers_[reg] = uint8_t(v);
        } else if (i < c.size() && c[i] == '?') {
          ++i;
          char text[8];
          std::snprintf(text, sizeof text, "%03d", reg < 256 ? registers_[reg] : 0);
          result(text, 0);
        }
        break;
      }
      case '&':
        if (i < c.size()) {
          char f = c[i++];
          number(c, &i);
          if (f == 'F') resetProfile();
        }
        break;
      default:  // X, M, L, B, C, &C, &D and the like: set-up the emulation does not need
        while (i < c.size() && ((c[i] >= '0' && c[i] <= '9') || c[i] == '=' || c[i] == ',')) ++i;
        break;
    }
  }
  result("OK", 0);
}
