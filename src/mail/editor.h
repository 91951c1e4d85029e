// Message entry: personal mail, public messages and comments to the operator, typed with word
// wrap into the shared line buffers (call.lines), edited line by line, then appended to
// their mail file.
#pragma once
#include <cstdint>

#include "mail/mail.h"

struct Call;

// The scratch text of the editor: prompts, the inserted line, the edited line.
constexpr int messageScratchBytes = 81;

// The E command (flag 0), or a comment to the operator from the log-off dialogue (flag 1).
void enterMessage(Call& call, int16_t flag);
// Asks for the recipient's name and fills firstName (16 bytes) and lastName (31 bytes) with
// its first two words. The index of the last account of that name in any case, -1 when none
// matches (after telling the user) or the input timed out, -2 when no name was typed.
int16_t askRecipient(Call& call, char* firstName, char* lastName);
// Writes the message of lineCount lines with the header of its kind (to recipient: personal).
void listMessage(Call& call, MailKind kind, int recipient, int16_t lineCount, char* scratch);
// The editor's line commands. Negative when an input timed out or lost the carrier. Insert
// leaves the inserted line in scratch (empty when nothing was inserted); delete gives 1 when a
// line was deleted; else 0.
int16_t insertMessageLine(Call& call, int16_t lineCount, char* scratch);
int16_t editMessageLine(Call& call, int16_t lineCount, char* scratch);
int16_t deleteMessageLine(Call& call, int16_t lineCount, char* scratch);
