// The dialogue with the Hayes-command modem: commands, replies, escape, hang-up, the connect
// speed, and the command-and-verify sequences of start-up and the call cycle.
#pragma once
#include <cstdint>

struct Call;
struct Config;
struct Screen;
struct SerialPort;

constexpr int modemResponseMaxChars = 127;

// The modem on the host's line: the configuration that drives it, its port, the host's reply
// buffer (responseBytes) that its replies are collected into, and the operator's screen that
// debug mode shows them on.
struct ModemLine {
  const Config* config;
  SerialPort* port;
  char* response;
  Screen* screen;
};

// The modem of a call's line.
ModemLine callModem(const Call& call);

// Sends command one character at a time with a 50 ms pause after each.
void modemSendSlow(SerialPort* port, const char* command);
// Collects the modem's reply into response: each byte is awaited firstWaitMs until the
// first line end, then 100 ms; line ends are not stored; at most 127 characters.
void modemReadResponse(SerialPort* port, char* response, int32_t firstWaitMs);
// "+++" between a second of silence before and two seconds after.
void modemEscape(SerialPort* port);
// Hangs up by dropping DTR, or with the configured hang-up command.
void modemHangup(const ModemLine& modem);
// The line speed of the connect reply in the modem's response (the port then runs at it);
// speed when the rate is locked or no reply matches.
int32_t modemConnectSpeed(const ModemLine& modem, int32_t speed);

// The command-and-verify sequences: 0 when the modem answered OK (or the sequence does not
// apply, or a stop signal cut it short: the program is ending), -1 with the message in
// errorText (errorTextBytes). Setting the failure and stop flags is the caller's part.
// Skipped (0) when resetCommand is empty.
int modemResetSequence(const ModemLine& modem, char* errorText);
// Three normal then three slow attempts; skipped (0) in ISDN mode.
int modemInitSequence(const ModemLine& modem, char* errorText);
// "AT" after a call; skipped (0) in ISDN mode.
int modemRestartSequence(const ModemLine& modem, char* errorText);
