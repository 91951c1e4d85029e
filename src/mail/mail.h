// Mail for the caller: the notices after logon, reading and deleting mail files.
#pragma once

// The notices of waiting mail after a logon.
void showMailNotices();
// The R command: reads the kind of mail from the command line or asks for it.
void readMail();
// The K command.
void killMail();
