// The dialogue with the Hayes-command modem: commands, replies, escape, hang-up, the connect
// speed, and the command-and-verify sequences of start-up and the call cycle.
#pragma once
#include <cstdint>

struct SerialPort;

constexpr int modemResponseMaxChars = 127;

// Sends command one character at a time with a 50 ms pause after each.
void modemSendSlow(const char* command);
// Collects the modem's reply into settings.response: each byte is awaited firstWaitMs until the
// first line end, then 100 ms; line ends are not stored; at most 127 characters.
void modemReadResponse(int32_t firstWaitMs);
// "+++" between a second of silence before and two seconds after.
void modemEscape();
// Hangs up by dropping DTR, or with the configured hang-up command.
void modemHangup(SerialPort* port);
// Learns the line speed from the connect reply in settings.response.
void modemConnectSpeed();

// The command-and-verify sequences: 0 when the modem answered OK (or the sequence does not
// apply, or a stop signal cut it short: the program is ending), -1 with the message in
// settings.errorText. Setting the failure and stop flags is the caller's part.
// Skipped (0) when resetCommand is empty.
int modemResetSequence();
// Three normal then three slow attempts; skipped (0) in ISDN mode.
int modemInitSequence();
// "AT" after a call; skipped (0) in ISDN mode.
int modemRestartSequence();
