// The line device of a real serial port (or any tty): raw 8N1, no flow control, held exclusively
// with TIOCEXCL and a UUCP lock file.
#pragma once

#include "platform/seam.h"
#include "platform/status.h"
#include "serial/line_device.h"

// The directory of the UUCP lock files.
constexpr const char* ttyLockDirectory = "/var/lock";

// Opens the tty at path, locked in lockDir; nullptr when it is locked by a live process, cannot
// be opened or is no tty, with the path and the reason in *status. Its reopen timer runs on os.
LineDevicePtr ttyDeviceOpen(Platform& os, const char* path, const char* lockDir = ttyLockDirectory,
                            Status* status = nullptr);

// The lock file of a device: lockDir/LCK..<name>, where the name is the path below /dev with
// '/' made '_' (LCK..ttyS0, LCK..pts_3).
void ttyLockPath(const char* lockDir, const char* devicePath, char* out, int outBytes);
// Takes the lock for this process: 0 taken (a stale lock of a dead process is removed first),
// -1 held by a live process or not writable. A missing lock directory takes no lock and gives 0.
int ttyLockAcquire(const char* lockDir, const char* devicePath);
// Removes the lock if this process holds it.
void ttyLockRelease(const char* lockDir, const char* devicePath);
