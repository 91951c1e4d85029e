// The operator's keyboard chat with the caller.
#pragma once

// Runs the chat until the operator ends it; the status is not used by the callers.
int runChat();
