// What this process holds, for tests that check that a line leaves nothing behind.
#pragma once

// Open descriptors; the platform's own wake-up descriptor is made before the first count.
int heldDescriptors();
// Threads; a thread started and joined before the first count (a sanitizer starts a helper with
// the first thread) has left the task list before anything is counted.
int heldThreads();
