// The caller's DOS shell on the line through the operator's CVREMOTE.BAT.
#pragma once

// The S command during a remote call.
void runRemoteShell();
