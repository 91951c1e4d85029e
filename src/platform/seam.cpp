#include "platform/seam.h"

#include "platform/terminal.h"

namespace {

Platform* installed = nullptr;

}  // namespace

Platform& platform() { return installed ? *installed : terminalPlatform(); }

void platformInstall(Platform* p) { installed = p; }
