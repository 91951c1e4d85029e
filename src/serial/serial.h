// The serial port driver: two 1024-byte rings between the host and an I/O thread that serves
// the line device (a tty or the built-in virtual modem) in place of the UART's interrupt handler.
#pragma once
#include <cstdint>

struct SerialPort;
class LineDevice;

constexpr int serialRingBytes = 1024;  // each ring holds at most 1023 bytes

// Modem-control bits as the UART's modem control register holds them.
constexpr int modemControlDtr = 0x01;
constexpr int modemControlRts = 0x02;
constexpr int modemControlOut2 = 0x08;

// Opens the line device that settings.device and settings.comPort choose for the port at this
// I/O base (COM1 0x3F8 ... COM4 0x2E8); nullptr when it cannot be opened.
SerialPort* serialOpen(uint16_t base, uint16_t vector);
// Opens a port on a given device (owned by the port from now on). Without an I/O thread
// nothing moves between the rings and the device until serialPump: tests play the other end.
SerialPort* serialOpenDevice(LineDevice* device, bool ioThread);
void serialSetLine(SerialPort* port, int32_t speed, char parity, int dataBits, int stopBits);
void serialClose(SerialPort* port);
// 0 queued, -1 transmit ring full.
int serialPut(uint8_t byte, SerialPort* port);
// Next received byte 0..255, or -1 when none is waiting.
int serialGet(SerialPort* port);
// Returns when the transmit ring is empty.
void serialDrain(SerialPort* port);
// Stops the I/O thread (after a drain) and empties the rings, so that a child process can use
// the line; serialLineFd gives the descriptor to hand to it.
void serialSuspend(SerialPort* port);
void serialResume(SerialPort* port);
int serialLineFd(SerialPort* port);
int serialCarrier(SerialPort* port);
int serialRing(SerialPort* port);
// Raises DTR and waits up to 10 seconds for the carrier: 1 when it came.
int serialAnswer(SerialPort* port);
// The modem control bits last written (DTR, RTS, OUT2).
int serialModemControl(SerialPort* port);
// Writes the modem control bits (the DTR hang-up uses it).
void serialSetModemControl(SerialPort* port, int bits);

// On settings.port:
int serialGetTimed(int32_t waitMs);
void serialPurgeInput(SerialPort* port);
int receiveByte(int32_t waitMs, int* lineError);
int sendByte(uint8_t byte);

// The I/O side of the rings (the I/O thread's own operations; tests without a thread use them
// to play the line). serialRxPush: 0 stored, -1 dropped because the ring is full.
int serialRxPush(SerialPort* port, uint8_t byte);
// The next byte queued for the line, or -1 when the transmit ring is empty.
int serialTxPop(SerialPort* port);
// Without an I/O thread: one pass of what the thread does (device to ring, ring to device).
void serialPump(SerialPort* port);
