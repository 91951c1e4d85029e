#include "serial/serial.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/seam.h"
#include "platform/socket.h"
#include "serial/line_device.h"

namespace {
// How long a wait without a deadline of its own (a drain, a full ring) sleeps before it looks
// again; the I/O thread wakes it sooner whenever it moved bytes.
constexpr int64_t idleRecheckMs = 1000;
constexpr int32_t answerWaitMs = 10000;
constexpr int32_t purgeQuietMs = 1000;
}  // namespace

struct SerialPort;

namespace {
// What the host's waits do for an open port: push its gathered output, and watch its line.
class PortWaitSource : public WaitSource {
 public:
  explicit PortWaitSource(SerialPort* port) : port_(port) {}
  void waitBefore() override;
  int waitFd() override;
  bool waitReady() override;

 private:
  SerialPort* port_;
};
}  // namespace

struct SerialPort {
  bool isdn = false;  // DTR stays off until a call is answered
  // Ring positions: head is the last byte stored, tail the last byte taken; empty when equal.
  uint8_t rxRing[serialRingBytes];
  std::atomic<uint16_t> rxHead{0};
  std::atomic<uint16_t> rxTail{0};
  uint8_t txRing[serialRingBytes];
  // The transmit ring's head as the host queues (txQueued) and as the I/O thread sees it
  // (txHead): bytes are gathered while the host produces and pushed in one go when it waits or
  // the ring is full, so that a block leaves in one write instead of in pieces.
  std::atomic<uint16_t> txQueued{0};
  std::atomic<uint16_t> txHead{0};
  std::atomic<uint16_t> txTail{0};
  // The host waits for room in the transmit ring: the I/O thread wakes it when it took bytes.
  std::atomic<bool> wantRoom{false};
  std::mutex txLock;  // one of the two threads hands the transmit ring to the device at a time
  std::mutex rxLock;  // one of the two threads moves the device's input into the receive ring

  LineDevicePtr device;
  Platform* platform = nullptr;  // the one handed in at open: the I/O thread wakes its waits
  PortWaitSource waitSource{this};  // registered with it while the port is open
  bool useThread = false;
  std::thread ioThread;
  std::atomic<bool> stopThread{false};
  int wakeFd = -1;
  std::atomic<int> modemControl{0};
  int lastStatus = 0;  // I/O thread only
  bool suspended = false;
  int lineFd = -1;
  // A change to or from clean bytes that waits until the bytes queued before it have left:
  // the ring position of the last of them (-1: none waits). Under txLock.
  int cleanAt = -1;
  bool cleanNext = false;
};

namespace {

uint16_t ringNext(uint16_t p) { return uint16_t(p + 1 == serialRingBytes ? 0 : p + 1); }

int ringCount(uint16_t head, uint16_t tail) {
  return (head + serialRingBytes - tail) % serialRingBytes;
}

// Only valid while nobody else touches the rings (no I/O thread running).
void ringsEmpty(SerialPort* port) {
  if (port->cleanAt >= 0) port->device->lineClean(port->cleanNext);
  port->cleanAt = -1;
  port->rxTail.store(port->rxHead.load());
  port->txHead.store(port->txQueued.load());
  port->txTail.store(port->txQueued.load());
}

// Stores count bytes after the receive head (the caller made sure they fit) and publishes them
// at once. True when the host had taken everything before them: it may be waiting for them.
bool rxStore(SerialPort* port, const uint8_t* bytes, int count) {
  uint16_t head = port->rxHead.load(std::memory_order_relaxed);
  int start = head + 1 == serialRingBytes ? 0 : head + 1;
  int first = count < serialRingBytes - start ? count : serialRingBytes - start;
  std::memcpy(port->rxRing + start, bytes, size_t(first));
  std::memcpy(port->rxRing, bytes + first, size_t(count - first));
  // Store, then look at the tail (both sequentially consistent, as serialGet stores the tail and
  // then looks at the head): either the host sees these bytes or this sees the ring it emptied.
  port->rxHead.store(uint16_t((head + count) % serialRingBytes), std::memory_order_seq_cst);
  return port->rxTail.load(std::memory_order_seq_cst) == head;
}

// Moves what the device has for the host into the receive ring, as much as fits (under rxLock:
// the I/O thread, or the host that reads the line itself while it waits). The count stored; *wake
// (when given) is set when the host had taken everything before them.
int rxFromDevice(SerialPort* port, bool* wake) {
  std::lock_guard<std::mutex> hold(port->rxLock);
  // Take from the device only what fits: the rest stays in the device (kernel buffer, socket),
  // so a fast line is paced by the host instead of losing bytes.
  int room = serialRxRoom(port);
  if (room == 0) return 0;
  uint8_t buf[serialRingBytes];
  int n = port->device->lineRead(buf, room);
  if (n > 0 && rxStore(port, buf, n) && wake) *wake = true;
  return n > 0 ? n : 0;
}

// Hands the pushed part of the transmit ring to the device (under txLock: the host pushes
// itself, the I/O thread when the device had no room). True when the device took bytes.
bool txToDevice(SerialPort* port) {
  std::lock_guard<std::mutex> hold(port->txLock);
  uint16_t head = port->txHead.load(std::memory_order_seq_cst);
  uint16_t tail = port->txTail.load(std::memory_order_relaxed);
  // Bytes queued before a change to or from clean bytes leave first, on their own. (A switch
  // whose bytes were taken by other means already counts.)
  if (port->cleanAt >= 0) {
    if (ringCount(uint16_t(port->cleanAt), tail) <= ringCount(head, tail)) {
      head = uint16_t(port->cleanAt);
    } else {
      port->device->lineClean(port->cleanNext);
      port->cleanAt = -1;
    }
  }
  int count = ringCount(head, tail);
  int n = 0;
  if (count > 0) {
    uint8_t buf[serialRingBytes];
    int start = ringNext(tail);
    int first = count < serialRingBytes - start ? count : serialRingBytes - start;
    std::memcpy(buf, port->txRing + start, size_t(first));
    std::memcpy(buf + first, port->txRing, size_t(count - first));
    n = port->device->lineWrite(buf, count);
    if (n <= 0) return false;
    port->txTail.store(uint16_t((tail + n) % serialRingBytes), std::memory_order_seq_cst);
  }
  if (port->cleanAt >= 0 && n == count) {
    port->device->lineClean(port->cleanNext);
    port->cleanAt = -1;
    return true;
  }
  return n > 0;
}

// Device to receive ring, transmit ring to device; true when the host is to be woken: bytes came
// for a host that had taken everything before, or room came for a host that waits for it.
bool pumpOnce(SerialPort* port) {
  bool wake = false;
  rxFromDevice(port, &wake);
  if (txToDevice(port) && port->wantRoom.load(std::memory_order_seq_cst) && port->wantRoom.exchange(false))
    wake = true;
  return wake;
}

void ioLoop(SerialPort* port) {
  port->lastStatus = port->device->lineStatus();
  while (!port->stopThread.load()) {
    bool wantRead = serialRxRoom(port) > 0;
    bool wantWrite = port->txHead.load(std::memory_order_seq_cst) != port->txTail.load();
    port->device->lineWait(port->wakeFd, wantRead, wantWrite);
    lineWakerClear(port->wakeFd);
    bool wake = pumpOnce(port);
    int status = port->device->lineStatus();
    if (status != port->lastStatus) {
      port->lastStatus = status;
      wake = true;
    }
    if (wake) port->platform->wake();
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

void portRegister(SerialPort* port) { port->platform->waitSourceAdd(&port->waitSource); }

void portUnregister(SerialPort* port) { port->platform->waitSourceRemove(&port->waitSource); }

// Blocks until the deadline passes or the I/O thread reports a change.
void waitOnDeadline() { deadlineWait(); }

// Blocks for a while without a deadline of its own (the one deadline is left untouched).
void waitForLine(SerialPort* port) { port->platform->waitUntil(port->platform->monotonicMs() + idleRecheckMs); }

}  // namespace

void PortWaitSource::waitBefore() { serialPush(port_); }

// The host is about to wait: it watches the line of a running port itself while there is room
// for what comes (a full ring waits for the host to take from it, as before).
int PortWaitSource::waitFd() {
  SerialPort* port = port_;
  if (!port->ioThread.joinable() || port->suspended || serialRxRoom(port) == 0) return -1;
  return port->device->lineClaimRead();
}

// The watched line has input (or has gone): the wait ends when bytes came or the line's status
// changed (the caller hung up).
bool PortWaitSource::waitReady() {
  SerialPort* port = port_;
  int before = port->device->lineStatus();
  bool came = rxFromDevice(port, nullptr) > 0;
  return came || port->device->lineStatus() != before;
}

SerialPort* serialOpenDevice(Platform& os, LineDevicePtr device, bool ioThread, bool isdn) {
  std::unique_ptr<SerialPort> port(new (std::nothrow) SerialPort);
  if (!port) return nullptr;
  port->isdn = isdn;
  port->wakeFd = lineWakerOpen();
  if (port->wakeFd < 0) return nullptr;
  port->device = std::move(device);
  port->platform = &os;
  port->useThread = ioThread;
  portRegister(port.get());
  threadStart(port.get());
  return port.release();  // serialClose takes it back
}

void serialSetLine(SerialPort* port, int32_t speed, char parity, int dataBits, int stopBits) {
  port->device->lineSpeed(speed, parity, dataBits, stopBits);
  int bits = port->isdn ? modemControlIsdn : modemControlNormal;
  // In ISDN mode DTR is off only until a call is answered: setting the speed again during a
  // call (after a remote shell) must not drop DTR, which would hang the call up.
  if (port->isdn && serialCarrier(port)) bits |= modemControlDtr;
  serialSetModemControl(port, bits);
}

void serialClose(SerialPort* port) {
  if (!port) return;
  portUnregister(port);
  threadStop(port);
  if (port->suspended) port->device->lineResume();
  port->device->lineControl(0);
  std::unique_ptr<SerialPort> owned(port);
  owned->device.reset();
  lineWakerClose(owned->wakeFd);
}

namespace {

// serialPut's work, inlined into the per-byte send of the transfers.
__attribute__((always_inline)) inline int putByte(uint8_t byte, SerialPort* port) {
  uint16_t head = port->txQueued.load(std::memory_order_relaxed);
  uint16_t next = ringNext(head);
  if (next == port->txTail.load(std::memory_order_acquire)) {
    // Full: the line gets what is gathered, and is asked to say when it took some. Looking at
    // the tail again after asking closes the gap in which the thread took bytes unasked.
    serialPush(port);
    port->wantRoom.store(true, std::memory_order_seq_cst);
    if (next == port->txTail.load(std::memory_order_seq_cst)) return -1;
  }
  port->txRing[next] = byte;
  port->txQueued.store(next, std::memory_order_relaxed);
  if (ringNext(next) == port->txTail.load(std::memory_order_relaxed)) serialPush(port);
  return 0;
}

}  // namespace

int serialPut(uint8_t byte, SerialPort* port) { return putByte(byte, port); }

void serialPush(SerialPort* port) {
  uint16_t queued = port->txQueued.load(std::memory_order_relaxed);
  uint16_t head = port->txHead.load(std::memory_order_relaxed);
  if (queued == head) return;
  port->txHead.store(queued, std::memory_order_seq_cst);
  if (port->ioThread.joinable()) {
    // The host writes to the device itself, as serialPut starts an idle UART: no hand-off to
    // the I/O thread, which only takes over what the device had no room for.
    txToDevice(port);
    if (port->txHead.load(std::memory_order_seq_cst) != port->txTail.load(std::memory_order_seq_cst))
      threadWake(port);
    return;
  }
  // The thread sleeps on the transmit side only after it found the ring empty. Store, then
  // look at the tail (both sequentially consistent, as the thread stores the tail and then
  // looks at the head): either the thread sees these bytes or this sees the ring it emptied.
  if (port->txTail.load(std::memory_order_seq_cst) == head) threadWake(port);
}

int serialGet(SerialPort* port) {
  uint16_t tail = port->rxTail.load(std::memory_order_relaxed);
  uint16_t head = port->rxHead.load(std::memory_order_seq_cst);
  if (head == tail) return -1;
  uint16_t next = ringNext(tail);
  int byte = port->rxRing[next];
  int before = ringCount(head, tail);
  // Only the take that empties the ring pairs with the I/O thread's look at the tail (see
  // rxStore); the others need no full fence, which would cost as much as the rest of a byte.
  if (next == head) port->rxTail.store(next, std::memory_order_seq_cst);
  else port->rxTail.store(next, std::memory_order_release);
  // A full ring stopped the thread from reading the device: once half of it is free again,
  // tell the thread (waking it at every byte would cost a system call a byte).
  if (before == serialRingBytes / 2) threadWake(port);
  return byte;
}

void serialDrain(SerialPort* port) { serialDrainWatched(port, nullptr); }

int serialDrainWatched(SerialPort* port, const Watch& gone) {
  serialPush(port);
  for (;;) {
    if (port->txHead.load() == port->txTail.load()) return 0;
    if (gone && gone()) return -1;
    port->wantRoom.store(true, std::memory_order_seq_cst);
    if (port->txHead.load() == port->txTail.load(std::memory_order_seq_cst)) return 0;
    waitForLine(port);
  }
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

void serialSetClean(SerialPort* port, bool clean) {
  serialPush(port);
  std::lock_guard<std::mutex> hold(port->txLock);
  // An earlier switch still waiting for its bytes to leave takes effect now.
  if (port->cleanAt >= 0) port->device->lineClean(port->cleanNext);
  uint16_t head = port->txHead.load(std::memory_order_seq_cst);
  if (head == port->txTail.load(std::memory_order_relaxed)) {
    port->cleanAt = -1;
    port->device->lineClean(clean);
    return;
  }
  port->cleanAt = head;
  port->cleanNext = clean;
}

int serialCarrier(SerialPort* port) {
  return (port->device->lineStatus() & lineStatusDcd) ? 1 : 0;
}

int serialCarrierExact(SerialPort* port) { return port->device->lineCarrierExact() ? 1 : 0; }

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

int serialGetTimed(SerialPort* port, int32_t waitMs) { return serialGetWatched(port, waitMs, nullptr); }

int serialGetWatched(SerialPort* port, int32_t waitMs, const Watch& gone) {
  assert(port);
  // A byte that is already waiting needs no wait (and no look at the clock).
  int waiting = serialGet(port);
  if (waiting >= 0) return waiting;
  deadlineStart(waitMs);
  for (;;) {
    if (gone && gone()) return -2;
    int byte = serialGet(port);
    if (byte >= 0) return byte;
    if (deadlineExpired()) return -1;
    waitOnDeadline();
  }
}

void serialPurgeInput(SerialPort* port) {
  // A caller who never stops sending would otherwise hold a program that was asked to end.
  Platform& os = *port->platform;
  while (serialGetWatched(port, purgeQuietMs, [&os] { return os.stopSignalled(); }) >= 0) {
  }
}

int serialSendWatched(SerialPort* port, uint8_t byte, const Watch& gone) {
  // Asked once per gathered run (a block, an answer) instead of at every byte: asking costs
  // more than queueing the byte.
  bool ask = port->txQueued.load(std::memory_order_relaxed) == port->txHead.load(std::memory_order_relaxed);
  for (;;) {
    if (ask && gone && gone()) return -1;
    ask = true;
    if (putByte(byte, port) == 0) return 0;
    waitForLine(port);
  }
}

int serialSendBytesWatched(SerialPort* port, const uint8_t* bytes, int count, const Watch& gone) {
  bool ask = port->txQueued.load(std::memory_order_relaxed) == port->txHead.load(std::memory_order_relaxed);
  while (count > 0) {
    if (ask && gone && gone()) return -1;
    ask = true;
    uint16_t head = port->txQueued.load(std::memory_order_relaxed);
    uint16_t tail = port->txTail.load(std::memory_order_acquire);
    int room = serialRingBytes - 1 - ringCount(head, tail);
    if (room == 0) {
      // Full: the line gets what is gathered, and is asked to say when it took some (looking at
      // the tail again after asking, as putByte does).
      serialPush(port);
      port->wantRoom.store(true, std::memory_order_seq_cst);
      if (ringCount(head, port->txTail.load(std::memory_order_seq_cst)) == serialRingBytes - 1) waitForLine(port);
      continue;
    }
    int run = count < room ? count : room;
    int start = ringNext(head);
    int first = run < serialRingBytes - start ? run : serialRingBytes - start;
    std::memcpy(port->txRing + start, bytes, size_t(first));
    std::memcpy(port->txRing, bytes + first, size_t(run - first));
    port->txQueued.store(uint16_t((head + run) % serialRingBytes), std::memory_order_relaxed);
    bytes += run;
    count -= run;
    if (run == room) serialPush(port);
  }
  return 0;
}

int serialGetWaiting(SerialPort* port, uint8_t* bytes, int most) {
  uint16_t tail = port->rxTail.load(std::memory_order_relaxed);
  uint16_t head = port->rxHead.load(std::memory_order_seq_cst);
  int before = ringCount(head, tail);
  int count = before < most ? before : most;
  if (count <= 0) return 0;
  int start = ringNext(tail);
  int first = count < serialRingBytes - start ? count : serialRingBytes - start;
  std::memcpy(bytes, port->rxRing + start, size_t(first));
  std::memcpy(bytes + first, port->rxRing, size_t(count - first));
  uint16_t next = uint16_t((tail + count) % serialRingBytes);
  // As in serialGet: the take that empties the ring pairs with the I/O thread's look at the
  // tail, and a ring that was at least half full is told to the thread once it is less.
  if (next == head) port->rxTail.store(next, std::memory_order_seq_cst);
  else port->rxTail.store(next, std::memory_order_release);
  if (before >= serialRingBytes / 2 && before - count < serialRingBytes / 2) threadWake(port);
  return count;
}

int serialRxPush(SerialPort* port, uint8_t byte) {
  if (serialRxRoom(port) == 0) return -1;
  rxStore(port, &byte, 1);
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
  serialPush(port);
  // The waker is signalled first so that the device serves what is ready and returns at once.
  lineWakerSignal(port->wakeFd);
  port->device->lineWait(port->wakeFd, serialRxRoom(port) > 0,
                         port->txHead.load() != port->txTail.load());
  lineWakerClear(port->wakeFd);
  pumpOnce(port);
}

int serialRunBatch(SerialPort* port, const char* batchHostPath, const char* const* args,
                   const char* workingHostDir, const Watch& gone) {
  if (port) serialSuspend(port);
  int status = processRunBatch(batchHostPath, args, port ? serialLineFd(port) : -1, workingHostDir, gone);
  int batchErrno = errno;
  if (port) serialResume(port);
  errno = batchErrno;
  return status;
}
