// The operator's shell at a local logon, in a full-screen window that hides the host's screen
// and gives it back afterwards, and the keyboard line input that opens it on Alt-C.
#pragma once
#include <cstdint>

// Runs the operator's shell until it ends (EXIT); the host's screen comes back as it was.
void localShell();
// Reads at most maxLength characters (32..125, echoed) from the keyboard into buffer
// (maxLength + 1 bytes, zero-filled by the caller) until Enter. Alt-C runs localShell and the
// input goes on where it was.
void readLocalLineShell(int16_t maxLength, char* buffer);
