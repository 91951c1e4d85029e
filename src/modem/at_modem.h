// The AT-command modem of the virtual line, apart from any socket: bytes from the host, the
// caller's bytes and the clock go in; bytes for the host, bytes for the caller and the state of
// DCD and RI come out. No descriptors, no threads: whoever drives it (the virtual modem's I/O
// thread, a test on the fake clock) passes the time of each event.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

struct AtModemOptions {
  bool isdn = false;          // answer when DTR comes on, no RING texts
  int ringIntervalMs = 6000;  // a RING every 6 seconds ...
  int ringOnMs = 2000;        // ... with RI on for the first 2 of them
  int guardMs = 1000;         // guard time around "+++"
  // A "+" from the host this soon after one that the caller sent with the guard times of an
  // escape is the host's echo of it, never an escape of the host's own.
  int echoWindowMs = 250;
  // A RING that a busy host may have missed (it sent commands or changed DTR around it, as at
  // start-up and after a call) comes again this long after the host went quiet, not a whole
  // ring interval later.
  int missedRingRepeatMs = 2000;
};

enum class AtCallState { idle, ringing, online, onlineCommand };

class AtModem {
 public:
  explicit AtModem(const AtModemOptions& options);

  // A caller came while the line was idle: it rings at once. (A caller while it rings or is
  // in use is the front's to turn away: the modem has one line.)
  void incoming(int64_t nowMs);
  // The caller's side has closed: the call ends, with NO CARRIER when it was connected.
  void callerGone();
  // Bytes of the host: commands while not online, data for the caller while online. Data is
  // taken only while toCaller holds fewer than callerRoomBytes (the rest waits in the host's
  // ring); commands always. The count taken.
  int fromHost(const uint8_t* data, int count, int64_t nowMs, size_t callerRoomBytes);
  // Bytes of the caller (already freed of any protocol of the front): for the host while online.
  void fromCaller(const uint8_t* data, size_t size, int64_t nowMs);
  // DTR as the host wrote it: a real change is the host at work, a drop ends a call, a raise
  // answers a ringing ISDN call.
  void dtrChanged(int64_t nowMs);
  void dtrDropped();
  void dtrRaised(int64_t nowMs);
  // The speed that CONNECT reports.
  void setSpeed(int32_t speed) { speed_ = speed; }
  // Rings, RI, the escape's closing guard time: what is due by nowMs.
  void tick(int64_t nowMs);
  // The next time tick has work (0: none).
  int64_t nextDueMs() const;
  // While a child program has the line, its bytes are not looked at for an escape.
  void setTransparent(bool transparent) { transparent_ = transparent; }
  // The caller's escape and the host's guard times start afresh (a child gave the line back).
  void restartGuard(int64_t nowMs);

  AtCallState state() const { return state_; }
  bool connected() const { return state_ == AtCallState::online || state_ == AtCallState::onlineCommand; }
  // lineStatusDcd and lineStatusRi.
  int status() const { return status_; }
  // True once the modem has ended the call itself (ATH, DTR): the caller's connection is to be
  // closed after what toCaller still holds. Cleared by taking it.
  bool takeHangUp() {
    bool h = hangUp_;
    hangUp_ = false;
    return h;
  }

  std::string toHost;    // replies, echoes and the caller's data, for the host
  std::string toCaller;  // the host's data, for the caller

 private:
  void connect(bool announce, int64_t nowMs);
  void connectResult();
  void endCall(bool callerClosed);
  void result(const char* text, int code);
  void append(const char* text);
  void resetProfile();
  void hostActive(int64_t nowMs);
  void repeatMissedRing();
  void commandByte(uint8_t b, int64_t nowMs);
  void execute(const std::string& command, int64_t nowMs);
  void dataFromHost(const uint8_t* data, int count, int64_t nowMs);
  void watchEscape(uint8_t b, int64_t nowMs);
  void watchCallerEscape(uint8_t b, int64_t nowMs);
  bool echoOfCaller(uint8_t b, int64_t nowMs);

  AtModemOptions options_;
  AtCallState state_ = AtCallState::idle;
  int status_ = 0;
  int32_t speed_ = 0;
  bool hangUp_ = false;
  bool transparent_ = false;

  int64_t nextRingMs_ = 0;
  int64_t lastRingMs_ = 0;    // when the ringing call last rang
  int64_t hostActiveMs_ = 0;  // when the host last sent a command byte or changed DTR
  int64_t riOffMs_ = 0;
  int64_t lastHostByteMs_ = 0;
  int64_t escapeAtMs_ = 0;
  int escapePluses_ = 0;
  int64_t lastCallerByteMs_ = 0;
  int callerEscapeRun_ = 0;
  std::deque<int64_t> callerEscapeAtMs_;  // the caller's escape characters the host may echo

  bool echo_ = true;
  bool verbose_ = true;
  bool quiet_ = false;
  uint8_t registers_[256];
  bool sawA_ = false;
  bool inCommand_ = false;
  std::string command_;
};
