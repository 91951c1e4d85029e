// The operator's shell at a local logon, in a full-screen window that hides the host's screen
// and gives it back afterwards, and the key that opens it during keyboard line input.
#pragma once
#include <cstdint>

struct Screen;

// Runs the operator's shell until it ends (EXIT); the host's screen comes back as it was.
void localShell(Screen& screen);
// The extended keys of a keyboard line input at a local logon (readLocalLine's extendedKey):
// Alt-C runs localShell, and the input goes on where it was.
void localShellKey(Screen& screen, int scanCode);
