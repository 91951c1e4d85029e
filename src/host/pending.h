// The answer of a command whose service this host does not offer yet.
#pragma once

// Tells both sides that what was asked for ("Reading mail") is not available yet, then pauses
// unless expert mode is on.
void commandNotAvailable(const char* what);
