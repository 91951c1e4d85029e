#include "serial/serial.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <memory>
#include <new>
#include <thread>

#include "config/settings.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/seam.h"
#include "serial/line_device.h"

namespace {
// How long a wait without a deadline of its own (a drain, a full ring) sleeps before it looks
// again; the I/O thread wakes it sooner whenever it moved bytes.
constexpr int64_t idleRecheckMs = 1000;
constexpr int32_t answerWaitMs = 10000;
constexpr int32_t purgeQuietMs = 1000;
}  // namespace

struct SerialPort {
  uint16_t base = 0;
  uint16_t irqMask = 0;
  uint16_t vector = 0;
  // Ring positions: head is the last byte stored, tail the last byte taken; empty when equal.
  uint8_t rxRing[serialRingBytes];
  std::atomic<uint16_t> rxHead{0};
  std::atomic<uint16_t> rxTail{0};
  uint8_t txRing[serialRingBytes];
  std::atomic<uint16_t> txHead{0};
  std::atomic<uint16_t> txTail{0};

  LineDevicePtr device;
  Platform* platform = nullptr;  // the one installed at open: the I/O thread wakes its waits
  bool useThread = false;
  std::thread ioThread;
  std::atomic<bool> stopThread{false};
  int wakeFd = -1;
  std::atomic<int> modemControl{0};
  int lastStatus = 0;  // I/O thread only
  bool suspended = false;
  int lineFd = -1;
};

namespace {

uint16_t ringNext(uint16_t p) { return uint16_t(p + 1 == serialRingBytes ? 0 : p + 1); }

int ringCount(uint16_t head, uint16_t tail) {
  return (head + serialRingBytes - tail) % serialRingBytes;
}

// Only valid while nobody else touches the rings (no I/O thread running).
void ringsEmpty(SerialPort* port) {
  port->rxTail.store(port->rxHead.load());
  port->txTail.store(port->txHead.load());
}

// Device to receive ring, transmit ring to device; true when a byte moved.
bool pumpOnce(SerialPort* port) {
  bool moved = false;
  uint8_t buf[serialRingBytes];
  // Take from the device only what fits: the rest stays in the device (kernel buffer, socket),
  // so a fast line is paced by the host instead of losing bytes.
  int room = serialRxRoom(port);
  if (room > 0) {
    int n = port->device->lineRead(buf, room);
    for (int i = 0; i < n; ++i) serialRxPush(port, buf[i]);
    if (n > 0) moved = true;
  }
  uint16_t head = port->txHead.load(std::memory_order_acquire);
  uint16_t tail = port->txTail.load(std::memory_order_relaxed);
  int count = 0;
  for (uint16_t p = tail; p != head;) {
    p = ringNext(p);
    buf[count++] = port->txRing[p];
  }
  if (count > 0) {
    int n = port->device->lineWrite(buf, count);
    if (n > 0) {
      port->txTail.store(uint16_t((tail + n) % serialRingBytes), std::memory_order_seq_cst);
      moved = true;
    }
  }
  return moved;
}

void ioLoop(SerialPort* port) {
  port->lastStatus = port->device->lineStatus();
  while (!port->stopThread.load()) {
    bool wantRead = serialRxRoom(port) > 0;
    bool wantWrite = port->txHead.load(std::memory_order_seq_cst) != port->txTail.load();
    port->device->lineWait(port->wakeFd, wantRead, wantWrite);
    lineWakerClear(port->wakeFd);
    bool changed = pumpOnce(port);
    int status = port->device->lineStatus();
    if (status != port->lastStatus) {
      port->lastStatus = status;
      changed = true;
    }
    if (changed) port->platform->wake();
  }
}

void threadStart(SerialPort* port) {
  if (!port->useThread) return;
  port->stopThread.store(false);
  port->ioThread = std::thread(ioLoop, port);
}

void threadStop(SerialPort* port) {
  if (!port->ioThread.joinable()) return;
  port->stopThread.store(true);
  lineWakerSignal(port->wakeFd);
  port->ioThread.join();
}

// Tells a running I/O thread that something changed (bytes queued, modem-control lines).
void threadWake(SerialPort* port) {
  if (port->useThread) lineWakerSignal(port->wakeFd);
}

// Blocks until the deadline passes or the I/O thread reports a change.
void waitOnDeadline() { deadlineWait(); }

// Blocks for a while without a deadline of its own (the one deadline is left untouched).
void waitForLine() { platform().waitUntil(platform().monotonicMs() + idleRecheckMs); }

int comPortOfBase(uint16_t base) {
  switch (base) {
    case 0x3F8: return 1;
    case 0x2F8: return 2;
    case 0x3E8: return 3;
    case 0x2E8: return 4;
    default: return settings.comPort;
  }
}

}  // namespace

SerialPort* serialOpen(uint16_t base, uint16_t vector) {
  LineDevicePtr device = lineDeviceOpen(settings.device, comPortOfBase(base));
  if (!device) return nullptr;
  SerialPort* port = serialOpenDevice(std::move(device), true);
  if (!port) return nullptr;
  port->base = base;
  port->vector = vector;
  port->irqMask = uint16_t(1u << (vector % 8));
  return port;
}

SerialPort* serialOpenDevice(LineDevicePtr device, bool ioThread) {
  std::unique_ptr<SerialPort> port(new (std::nothrow) SerialPort);
  if (!port) return nullptr;
  port->wakeFd = lineWakerOpen();
  if (port->wakeFd < 0) return nullptr;
  port->device = std::move(device);
  port->platform = &platform();
  port->useThread = ioThread;
  threadStart(port.get());
  return port.release();  // serialClose takes it back
}

void serialSetLine(SerialPort* port, int32_t speed, char parity, int dataBits, int stopBits) {
  port->device->lineSpeed(speed, parity, dataBits, stopBits);
  int bits = settings.isdnMode == 1 ? modemControlIsdn : modemControlNormal;
  // In ISDN mode DTR is off only until a call is answered: setting the speed again during a
  // call (after a remote shell) must not drop DTR, which would hang the call up.
  if (settings.isdnMode == 1 && serialCarrier(port)) bits |= modemControlDtr;
  serialSetModemControl(port, bits);
}

void serialClose(SerialPort* port) {
  if (!port) return;
  threadStop(port);
  if (port->suspended) port->device->lineResume();
  port->device->lineControl(0);
  std::unique_ptr<SerialPort> owned(port);
  owned->device.reset();
  lineWakerClose(owned->wakeFd);
}

int serialPut(uint8_t byte, SerialPort* port) {
  uint16_t head = port->txHead.load(std::memory_order_relaxed);
  uint16_t next = ringNext(head);
  if (next == port->txTail.load(std::memory_order_acquire)) return -1;
  port->txRing[next] = byte;
  // The thread sleeps on the transmit side only after it found the ring empty. Store, then
  // look at the tail (both sequentially consistent, as the thread stores the tail and then
  // looks at the head): either the thread sees this byte or this sees the ring it emptied.
  port->txHead.store(next, std::memory_order_seq_cst);
  if (port->txTail.load(std::memory_order_seq_cst) == head) threadWake(port);
  return 0;
}

int serialGet(SerialPort* port) {
  uint16_t tail = port->rxTail.load(std::memory_order_relaxed);
  uint16_t head = port->rxHead.load(std::memory_order_acquire);
  if (head == tail) return -1;
  uint16_t next = ringNext(tail);
  int byte = port->rxRing[next];
  int before = ringCount(head, tail);
  port->rxTail.store(next, std::memory_order_release);
  // A full ring stopped the thread from reading the device: once half of it is free again,
  // tell the thread (waking it at every byte would cost a system call a byte).
  if (before == serialRingBytes / 2) threadWake(port);
  return byte;
}

void serialDrain(SerialPort* port) {
  while (port->txHead.load() != port->txTail.load()) waitForLine();
}

void serialSuspend(SerialPort* port) {
  if (port->suspended) return;
  serialDrain(port);
  threadStop(port);
  ringsEmpty(port);
  port->lineFd = port->device->lineSuspend();
  port->suspended = true;
}

void serialResume(SerialPort* port) {
  if (!port->suspended) return;
  port->device->lineResume();
  port->suspended = false;
  port->lineFd = -1;
  ringsEmpty(port);
  threadStart(port);
}

int serialLineFd(SerialPort* port) { return port->suspended ? port->lineFd : -1; }

int serialCarrier(SerialPort* port) {
  return (port->device->lineStatus() & lineStatusDcd) ? 1 : 0;
}

int serialRing(SerialPort* port) { return (port->device->lineStatus() & lineStatusRi) ? 1 : 0; }

int serialAnswer(SerialPort* port) {
  serialSetModemControl(port, modemControlNormal);
  deadlineStart(answerWaitMs);
  for (;;) {
    if (serialCarrier(port)) return 1;
    if (deadlineExpired()) return 0;
    waitOnDeadline();
  }
}

int serialModemControl(SerialPort* port) { return port->modemControl.load(); }

void serialSetModemControl(SerialPort* port, int bits) {
  port->modemControl.store(bits);
  port->device->lineControl(bits);
  threadWake(port);
}

int serialGetTimed(int32_t waitMs) {
  SerialPort* port = settings.port;
  assert(port);
  deadlineStart(waitMs);
  for (;;) {
    int byte = serialGet(port);
    if (byte >= 0) return byte;
    if (deadlineExpired()) return -1;
    waitOnDeadline();
  }
}

void serialPurgeInput(SerialPort*) {
  while (serialGetTimed(purgeQuietMs) != -1) {
  }
}

int receiveByte(int32_t waitMs, int* lineError) {
  if (lineError) *lineError = 0;
  return serialGetTimed(waitMs);
}

int sendByte(uint8_t byte) {
  while (serialPut(byte, settings.port) == -1) waitForLine();
  return 0;
}

int serialRxPush(SerialPort* port, uint8_t byte) {
  uint16_t head = port->rxHead.load(std::memory_order_relaxed);
  uint16_t tail = port->rxTail.load(std::memory_order_acquire);
  uint16_t next = ringNext(head);
  if (next == tail) return -1;
  port->rxRing[next] = byte;
  port->rxHead.store(next, std::memory_order_release);
  return 0;
}

int serialRxRoom(SerialPort* port) {
  return serialRingBytes - 1 - ringCount(port->rxHead.load(), port->rxTail.load());
}

int serialTxPop(SerialPort* port) {
  uint16_t tail = port->txTail.load(std::memory_order_relaxed);
  uint16_t head = port->txHead.load(std::memory_order_acquire);
  if (head == tail) return -1;
  uint16_t next = ringNext(tail);
  int byte = port->txRing[next];
  port->txTail.store(next, std::memory_order_release);
  return byte;
}

void serialPump(SerialPort* port) {
  assert(!port->ioThread.joinable());
  // The waker is signalled first so that the device serves what is ready and returns at once.
  lineWakerSignal(port->wakeFd);
  port->device->lineWait(port->wakeFd, serialRxRoom(port) > 0,
                         port->txHead.load() != port->txTail.load());
  lineWakerClear(port->wakeFd);
  pumpOnce(port);
}

int serialRunBatch(SerialPort* port, const char* batchHostPath, const char* const* args,
                   const char* workingHostDir) {
  if (port) serialSuspend(port);
  int status = processRunBatch(batchHostPath, args, port ? serialLineFd(port) : -1, workingHostDir);
  int batchErrno = errno;
  if (port) serialResume(port);
  errno = batchErrno;
  return status;
}
