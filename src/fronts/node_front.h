// The one front of a node of a host with several nodes: the exchange (fronts/exchange.h), which
// holds the network fronts and hands the node each caller's stream as a descriptor over a Unix
// socket. The node's modem serves it as a TCP call: the caller's plain bytes, the protocols
// already decoded by the exchange.
//
// The node's control socket (a packet socket) carries, from the exchange:
//   - a caller's stream with the note "<charset><front> <port> <address>", the charset U (UTF-8),
//     C (CP437) or ? (not told yet), the front the name the exchange took him on;
//   - a note alone, "U" or "C": the current caller's character set, told after his call began;
// and from the node the note "I" whenever its line is free for a caller: at start and after each
// call's hang-up.
#pragma once

#include "modem/front_call.h"

// The front on the control socket of node number node; nullptr when control is not valid.
LineFrontPtr nodeFrontOpen(UniqueFd control, int node);
