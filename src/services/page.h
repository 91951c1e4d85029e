// Paging the operator for a chat.
#pragma once

struct Call;

// The O command.
void pageOperator(Call& call);
