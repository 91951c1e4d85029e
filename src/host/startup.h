// Start-up and shutdown of the host.
#pragma once

// Runs the whole program: start-up, the waiting loop, shutdown. node 0: the program as started
// in its boot directory; with NODES: more than 1 and network fronts it becomes the exchange
// (fronts/exchange.h) and starts the nodes. node 1 to 32: one node of those, the exchange's
// control socket on exchangeFd.
int hostMain(int node, int exchangeFd);
