// Output to the person being served (operator's screen always, the line unless the operator is
// logged on locally) and line input from the line and the keyboard alike.
#pragma once
#include <cstdint>

struct Call;
struct Screen;
struct SerialPort;

// Caller prompts pass these echo modes to readLine.
constexpr int16_t echoNone = 0;
constexpr int16_t echoPlain = 1;
constexpr int16_t echoStars = 2;

// Every 83 characters sendText breaks the line with CR LF.
constexpr int sendTextBreakChars = 83;

// Writes text to the local screen and, unless the logon is local, to the line.
void showText(Call& call, const char* text);
// count line ends on both sides; with bell 1 rings the bell afterwards.
void newLine(Call& call, int16_t count, int16_t bell);
// Queues text for the line, waiting while the ring is full: no character of it is dropped.
// Nothing without a port.
void sendText(SerialPort* port, const char* text, int32_t waitMs);
// The port that echoes of the call's input go to: null at a local logon.
SerialPort* callEchoLine(const Call& call);
// 1 when byte was queued within waitMs, 0 when the ring stayed full. Re-arms the deadline.
int putWithWait(uint8_t byte, SerialPort* port, int32_t waitMs);
// Reads one line of at most maxLength characters into buffer (maxLength + 1 bytes) from the line
// and the keyboard, echoing in echoMode: 0 Enter (or the operator's chat ran: buffer empty),
// -1 idle for idleTimeoutMs, carrier lost, or the program asked to end. F1 runs the call's
// operatorChat.
int readLine(Call& call, int16_t maxLength, char* buffer, int16_t echoMode, int32_t idleTimeoutMs);
// The keyboard-only line input of a local logon; buffer must be zero-filled by the caller.
// echoFlag 1 echoes the characters, anything else echoes "*". An extended key gives no
// character; extendedKey (when given) is called with the screen and its scan code.
void readLocalLine(Screen& screen, int16_t maxLength, char* buffer, int16_t echoFlag,
                   void (*extendedKey)(Screen& screen, int scanCode) = nullptr);
// Copies the word at or after start in text into word (a word: letters and digits). Returns
// where the following word starts, or 0 when none follows.
int nextWord(char* word, const char* text, int16_t start);
