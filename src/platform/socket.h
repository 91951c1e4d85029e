// The descriptors of the lines: the wake-up of an I/O thread, and the network lines' sockets
// (listening, tuning a caller's connection, handing a descriptor to another thread or process).
#pragma once
#include <cstddef>
#include <string>

// The wake-up descriptor of an I/O thread (an eventfd): -1 when none can be made.
int lineWakerOpen();
void lineWakerSignal(int fd);
// Empties it after a wake-up.
void lineWakerClear(int fd);
void lineWakerClose(int fd);

// A listening TCP socket (non-blocking) on address ("" or "*": every address)
// and port (0: any free one): its descriptor, or -1.
int lineListenTcp(const std::string& address, int port);
// The port a listening socket is bound to, or -1.
int lineBoundPort(int listenFd);
// Socket options of a caller's TCP connection: no delay on small writes (echo), keep-alive
// for a caller who vanishes, and a caller whose side takes nothing for stallTimeoutMs is gone.
void lineTuneCaller(int fd, int stallTimeoutMs);
// Hands a descriptor over a Unix socket (SCM_RIGHTS) without waiting, with a short note beside
// it (at most lineNoteBytes; on a datagram or packet socket it arrives whole): 0, or -1.
constexpr size_t lineNoteBytes = 255;
int lineSendFd(int socketFd, int fd, const std::string& note = std::string());
// Sends a note alone (not empty), without waiting: 0, or -1.
int lineSendNote(int socketFd, const std::string& note);
// Takes a descriptor handed over (close-on-exec, non-blocking), and its note into *note when
// given: it, or -1 (errno EAGAIN when none is waiting, EPIPE when the other side has closed,
// ENOMSG for a note that came alone, which is then in *note).
int lineReceiveFd(int socketFd, std::string* note = nullptr);

// A packet socket of this machine by name (abstract: no file), listening (non-blocking): its
// descriptor, or -1.
int lineListenLocal(const std::string& name);
// Connects to one: the descriptor, or -1.
int lineConnectLocal(const std::string& name);
// Takes a connection of a process of this program's user (non-blocking), with its process id;
// -1 when none waits (errno EAGAIN) or it is another user's (EACCES).
int lineAcceptLocal(int listenFd, int* pid);
