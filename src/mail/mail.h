// Mail for the caller: the mail files, the notices after logon, reading and deleting.
#pragma once
#include <string>

struct Call;
struct Config;

enum class MailKind { personal, publicMail, comments };

// The caller's choice of a kind of mail; nothing chosen when the letter names no kind.
struct MailChoice {
  bool chosen;
  MailKind kind;
  bool timedOut;  // the menu's input timed out or lost the carrier
};

// The kind from the third character of a command line of 3 or more characters (the command
// line is cleared then), else from one character read after the six lines of menu: P, U or C
// in either case.
MailChoice mailChooseKind(Call& call, const char* const* menu);

// Writes the file name of a kind of mail into buffer: bootDirectory, a backslash unless it ends
// in one, the base name (the account's mailName for personal mail, PUBLIC, COMMENTS) and ".CV".
// 0, or -1 when it does not fit (buffer then holds an empty text) or the account is no account.
int mailFilePath(const Config& config, MailKind kind, int account, char* buffer, int size);
// Appends text (whole messages) to the mail file at path, creating it: the file then holds all
// of it or, on -1, is as it was; 0 only once it is on the disk.
int mailAppend(const char* path, const std::string& text);
// Deletes the mail file at path (the K command's delete). 0 or -1.
int mailRemove(const char* path);
// The notices of waiting mail after a logon.
void showMailNotices(Call& call);
// The R command: reads the kind of mail from the command line or asks for it.
void readMail(Call& call);
// The K command.
void killMail(Call& call);
