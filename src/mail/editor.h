// Message entry: personal mail, public messages and comments to the operator.
#pragma once
#include <cstdint>

// The E command (flag 0), or a comment to the operator from the log-off dialogue (flag 1).
void enterMessage(int16_t flag);
