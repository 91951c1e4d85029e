// The exchange of a host with several nodes (NODES: more than 1). It holds the network fronts of
// DEVICE: (listening sockets, the SSH host key, the TLS certificate, the limits per address, the
// system log's lines) and starts the nodes, each the whole host in a process of its own in the
// same boot directory, whose virtual modem has the exchange as its one front
// (fronts/node_front.h). A caller on any front is put through to a free node; BUSY when every
// node has a call.
//
// The protocols (telnet, SSH, WebSocket, TLS) are decoded here and nowhere in a node: a node gets
// the caller's plain bytes on one end of a socket pair, the exchange relays them to and from the
// caller's connection. The exchange holds no account, mail or file of the host.
//
// A node that ends is started again; its caller alone loses his call, and is told NO CARRIER as a
// modem tells a line that dropped. A stop signal (SIGTERM, SIGINT, SIGHUP) stops the fronts and
// hands it to every node, which ends its call as on a lost carrier; the exchange ends once they
// have.
#pragma once
#include <string>

#include "fronts/line_open.h"

struct ExchangeOptions {
  LineOptions line;      // the fronts, with their keys and certificates
  int nodes = 2;         // how many nodes
  std::string program;   // the program a node runs: this one, with "--node <number>"
  // Running in a tmux pane: nodes 2 and up get a tmux window each ("node2", ...), their
  // consoles, and reach the exchange by a socket of this machine; node 1 keeps the pane.
  // Otherwise, in a terminal, they get their windows in a tmux server of the exchange's own
  // ("tmux -L corvella-<pid> attach"), which ends with it; without a terminal or without
  // tmux they run headless.
  bool tmuxWindows = false;
};

// Runs the exchange until a stop signal, its fronts on os. 0, or 1 when the fronts cannot be opened (what and why
// in *status).
int exchangeRun(Platform& os, const ExchangeOptions& options, Status* status);
