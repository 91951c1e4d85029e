// The prompts and the text display that every command shares: the pause and continue questions,
// text files shown page by page, the T and TIME commands, the file-name check and the command
// argument.
#pragma once
#include <cstdint>

#include "platform/text.h"

struct Call;

constexpr int16_t textModePlain = 0;
constexpr int16_t textModeMessage = 1;  // mail files: a line starting with "." ends a message

// Shows name from the boot directory; 0 shown, -1 when it cannot be opened (nothing written).
int showTextFile(Call& call, const char* name, int16_t mode);
// The T command: types a file of the current directory with its continue questions.
void typeFile(Call& call);
// "Press <ENTER> to Continue..." and waits for Enter or timeoutMs.
void pressEnterToContinue(Call& call, int32_t timeoutMs);
// "Continue? ({Y}/[N]) ": 0 to go on, -1 to stop (N, n, time-out or lost carrier).
int askContinue(Call& call);
// 1, after telling the user, when name is no plain file name of the current directory or is
// one of the host's own files; else 0 and nothing is written.
int isIllegalFileName(Call& call, const char* name);
// 1 when a directory listing leaves name out: the SSH host key and the WEB line's certificate
// and key, whose names alone would tell a caller what to ask for. Else 0.
int isUnlistedFile(Call& call, const char* name);
// Copies at most count characters of line from start on into field (empty, count + 1 bytes),
// then clears the command line call.response.
void takeCommandArgument(Call& call, const char* line, char* field, int start, int count);
// The TIME command.
void showSystemTime(Call& call);
