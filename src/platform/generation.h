// A counter that the nodes of one host share, kept in a file of the boot directory that no DOS
// search shows: one node raises it, the others see that it moved. W uses it to tell the other
// nodes that it reloaded the configuration.
#pragma once

// The counter of that name; 0 while it has never been raised or cannot be read.
long generationRead(const char* name);
// Raises the counter by one under its lock (platform/filelock) and makes that durable. The new
// value, or -1 when the file cannot be written (the counter is then unchanged).
long generationRaise(const char* name);
