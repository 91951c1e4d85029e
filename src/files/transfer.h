// The D and U commands: one file of the current directory over the line, with the built-in
// XMODEM engines under a status window on the operator's screen, or with an external protocol
// program run through a batch file of the boot directory.
#pragma once
#include <cstdint>

struct Screen;

constexpr int transferNameChars = 12;
constexpr int transferBackupBytes = transferNameChars + 4;
constexpr int protocolMenuWidth = 56;  // the menu's fixed lines are filled out to this width

// The protocol menu, to both sides, ending in its prompt.
void showProtocolMenu();
// 1 when choice (as typed) names a protocol of the menu: 1, 2, or an external protocol.
int transferChoiceValid(int choice);
// The XMODEM blocks that size bytes take at blockSize bytes a block.
long transferBlockCount(long size, int blockSize);
// The backup name of name: up to and including its first ".", then "BAK"; without a "." the
// whole name and "BAK". name has at most transferNameChars characters; backup holds
// transferBackupBytes bytes.
void transferBackupName(const char* name, char* backup);
// The engines' status, shown in the status window on screen: counts at window row 3 and 4, the
// message at row 6 (a negative count leaves its field, a null text blanks the message).
void transferStatus(Screen& screen, int32_t blockCount, int32_t byteCount, const char* text);
// The engines' abort callback: the operator cannot stop a transfer; the caller stops it with CAN.
int transferAbortCheck();
