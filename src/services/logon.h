// The logon of a caller (or of the operator at the keyboard) and the user list.
#pragma once
#include <cstdint>

struct ActivityLog;
struct Call;

// Asks for the names and the password (all may be typed ahead on one line). The account's
// index; -1 no such account, wrong password, time-out or lost carrier; -2 an empty first name
// at a local logon.
int16_t logon(Call& call, ActivityLog& log);
// The V command.
void showUserList(Call& call);
