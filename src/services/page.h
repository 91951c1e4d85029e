// Paging the operator for a chat.
#pragma once

// The O command.
void pageOperator();
