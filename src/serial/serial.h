// The serial port driver: two 1024-byte rings between the host and an I/O thread that serves
// the line device (a tty or the built-in virtual modem) in place of the UART's interrupt handler.
// Each ring has one producer and one consumer: the host puts and takes bytes, the I/O thread
// moves them to and from the device. What the host puts is gathered and pushed to the thread
// when the host waits (any platform wait) or the ring is full, so a block leaves in one write;
// the thread wakes the host's wait (platform().wake()) only when bytes came for a host that had
// taken everything before, room came for a host that waits for it, or the line status changed.
// A full receive ring drops what is pushed into it; the I/O thread only takes from the device
// what fits, so the rest waits in the device (kernel buffer, socket) instead of being lost.
// The rings are larger than a PC's (which held 1023 bytes, less than one 1K-XMODEM block).
#pragma once
#include <cstdint>
#include <string>

#include "platform/seam.h"
#include "platform/watch.h"
#include "serial/line_device.h"

struct SerialPort;

constexpr int serialRingBytes = 4096;  // each ring holds at most 4095 bytes

// Opens a port on a given device (owned by the port from now on), for the host's waits on os
// (the port registers with it while it is open). Without an I/O thread
// nothing moves between the rings and the device until serialPump: tests play the other end.
// An ISDN port keeps DTR off until a call is answered.
SerialPort* serialOpenDevice(Platform& os, LineDevicePtr device, bool ioThread, bool isdn = false);
// Programs speed and framing, and the modem-control lines (0x0B, or 0x0A on an ISDN port).
void serialSetLine(SerialPort* port, int32_t speed, char parity, int dataBits, int stopBits);
// Stops the I/O thread, drops DTR, RTS and OUT2, closes the device and frees the record.
void serialClose(SerialPort* port);
// 0 queued, -1 transmit ring full.
int serialPut(uint8_t byte, SerialPort* port);
// Hands what serialPut gathered to the line now (waits and a full ring do it by themselves).
void serialPush(SerialPort* port);
// Next received byte 0..255, or -1 when none is waiting.
int serialGet(SerialPort* port);
// Returns when the transmit ring is empty (no time-out).
void serialDrain(SerialPort* port);
// As serialDrain, but gives up (-1) once gone() answers non-zero; 0 when the ring is empty.
int serialDrainWatched(SerialPort* port, const Watch& gone);
// Stops the I/O thread (after a drain) and empties the rings, so that a child process can use
// the line; serialLineFd gives the descriptor to hand to it (-1 when the port is not suspended).
void serialSuspend(SerialPort* port);
// Empties the rings and starts the I/O thread again.
void serialResume(SerialPort* port);
int serialLineFd(SerialPort* port);
// Runs a batch file with the line as its standard input and output: suspends the port, runs it
// (processRunBatch, which ends it once gone answers non-zero) and resumes the port. Without a
// port the batch runs without a line. processRunBatch's result, with its errno.
int serialRunBatch(SerialPort* port, const char* batchHostPath, const char* const* args,
                   const char* workingHostDir, const Watch& gone);
// A transfer engine takes the line (clean) or gives it back: from the next byte queued on, the
// bytes pass untouched both ways until it is given back, whatever character translation the
// caller's line does otherwise. What was queued before still goes out under the rule it was
// queued under. Does not wait.
void serialSetClean(SerialPort* port, bool clean);
// 1 when carrier detect is on, else 0.
int serialCarrier(SerialPort* port);
// 1 when the line's carrier drops exactly when the caller goes (the virtual modem's network
// lines), so it is watched whatever CARRIER: says; 0 for a tty, whose carrier line may not be
// wired.
int serialCarrierExact(SerialPort* port);
// 1 when the ring indicator is on, else 0.
int serialRing(SerialPort* port);
// Raises DTR and waits up to 10 seconds for the carrier: 1 when it came.
int serialAnswer(SerialPort* port);
// The modem control bits last written (DTR, RTS, OUT2).
int serialModemControl(SerialPort* port);
// Writes the modem control bits (the DTR hang-up uses it).
void serialSetModemControl(SerialPort* port, int bits);

// Received byte 0..255, or -1 when none came within waitMs (on the one deadline).
int serialGetTimed(SerialPort* port, int32_t waitMs);
// As serialGetTimed, but -2 at once when gone() answers non-zero; it is asked before each byte
// is taken (what a dead line still brings is not the caller's). gone may be empty.
int serialGetWatched(SerialPort* port, int32_t waitMs, const Watch& gone);
// Discards received bytes until a full second passes without one, or until a stop signal asks
// the program to end.
void serialPurgeInput(SerialPort* port);
// Queues one byte, waiting for room in the transmit ring; -1 without queueing it once gone()
// answers non-zero (asked before the first byte gathered since the last push, and while the
// ring is full). gone may be empty: 0 then, always.
int serialSendWatched(SerialPort* port, uint8_t byte, const Watch& gone);
// As serialSendWatched for count bytes, copied into the ring in runs: 0 when all are queued, -1
// once gone() answers non-zero (the bytes before it may have been queued).
int serialSendBytesWatched(SerialPort* port, const uint8_t* bytes, int count, const Watch& gone);
// Takes up to most received bytes that are already waiting, without waiting; the count taken.
int serialGetWaiting(SerialPort* port, uint8_t* bytes, int most);

// The I/O side of the rings (the I/O thread's own operations; tests without a thread use them
// to play the line). serialRxPush: 0 stored, -1 dropped because the ring is full.
int serialRxPush(SerialPort* port, uint8_t byte);
// Free places in the receive ring (0..serialRingBytes - 1).
int serialRxRoom(SerialPort* port);
// The next byte pushed for the line, or -1 when none is waiting.
int serialTxPop(SerialPort* port);
// Without an I/O thread: one pass of what the thread does (device to ring, ring to device),
// without blocking.
void serialPump(SerialPort* port);
