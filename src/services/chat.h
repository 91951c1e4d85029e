// The operator's keyboard chat with the caller: both type into one text on both screens.
#pragma once

struct Call;

// Runs the chat until the operator's F1, an hour without a key, or a lost carrier; 0 after
// F1, else -1. The callers do not use the status.
int runChat(Call& call);
