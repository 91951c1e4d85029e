// A line device: what stands behind the serial port in place of the UART (a tty, the built-in
// virtual modem, or a test's fake). The port's I/O thread is the only caller of lineWait;
// lineRead and lineWrite come from the I/O thread or from the host thread (which hands its
// output to the device itself when it pushes, and reads a line it claimed while it waits; one
// of them at a time); the host thread calls lineClaimRead, lineStatus, lineCarrierExact, lineControl
// and lineSpeed. Every device makes these safe to call while the I/O thread runs,
// and a lineWrite from the host that leaves work for the I/O thread (bytes it could not send
// yet, replies, timers) signals the waker that lineWait was last given.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// Modem-status bits as the UART's modem status register holds them.
constexpr int lineStatusRi = 0x40;
constexpr int lineStatusDcd = 0x80;

// Modem-control bits as the UART's modem control register holds them.
constexpr int modemControlDtr = 0x01;
constexpr int modemControlRts = 0x02;
constexpr int modemControlOut2 = 0x08;
constexpr int modemControlNormal = 0x0B;  // DTR, RTS, OUT2
constexpr int modemControlIsdn = 0x0A;    // RTS, OUT2: DTR off until the call is answered

class LineDevice {
 public:
  virtual ~LineDevice() = default;
  // Blocks until the device may have bytes for the host (when wantRead), can take bytes
  // (when wantWrite), has timed work of its own, or wakeFd becomes readable.
  virtual void lineWait(int wakeFd, bool wantRead, bool wantWrite) = 0;
  // Moves up to max bytes from the line into buf: the count, 0 when none is waiting.
  virtual int lineRead(uint8_t* buf, int max) = 0;
  // The host thread waits for input and reads the line itself: the descriptor whose input it
  // is to watch (lineRead then takes from it), or -1 when the device leaves reading to the I/O
  // thread. Once claimed, lineWait no longer watches the line for input until the device hands
  // reading back by itself (a new call, a suspension).
  virtual int lineClaimRead() { return -1; }
  // Hands up to count bytes to the line: the count taken, 0 when it can take none now.
  // A device that has failed takes (and loses) everything, as a UART with no cable would.
  virtual int lineWrite(const uint8_t* buf, int count) = 0;
  // lineStatusDcd and lineStatusRi as they stand now.
  virtual int lineStatus() = 0;
  // True when lineStatus's carrier is the call itself (a network line: it drops exactly when
  // the caller goes), false when it is a wire that may not be connected (a tty).
  virtual bool lineCarrierExact() { return false; }
  // Sets DTR, RTS and OUT2 (the modemControl* bits).
  virtual void lineControl(int bits) = 0;
  virtual void lineSpeed(int32_t speed, char parity, int dataBits, int stopBits) = 0;
  // The I/O thread has stopped: hands out the descriptor that a child program uses as the
  // line (blocking), or -1 when the device has none.
  virtual int lineSuspend() = 0;
  // The child has finished with the line; the I/O thread starts again after this.
  virtual void lineResume() = 0;
  // While clean, the bytes pass untouched both ways: a transfer engine has the line. Otherwise
  // a device may translate the host's characters for the caller's terminal (a UTF-8 caller on
  // a network line). A child program on the suspended line always gets them untouched.
  virtual void lineClean(bool /*clean*/) {}
};

using LineDevicePtr = std::unique_ptr<LineDevice>;
