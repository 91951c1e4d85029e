#include "fronts/node_front.h"

#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "platform/io.h"
#include "platform/socket.h"

namespace {

class NodeCall;

// What the front and its calls share: the control socket and the call now on the line.
struct NodeLine {
  UniqueFd control;
  NodeCall* current = nullptr;
};

// A caller's stream as the exchange handed it.
class NodeCall : public FrontCall {
 public:
  NodeCall(UniqueFd fd, FrontPeer peer, FrontCharset charset, std::shared_ptr<NodeLine> line)
      : FrontCall(std::move(fd), std::move(peer), charset), line_(std::move(line)) {
    // (A caller handed while one is on is told BUSY by the modem; the call on stays current.)
    if (!line_->current) line_->current = this;
  }
  ~NodeCall() override {
    if (line_->current == this) line_->current = nullptr;
  }
  // The exchange learnt the caller's character set after his call began.
  void told(bool utf8) { decideCharset(utf8); }
  // The exchange tells the character set before the bytes that follow it: one waiting on the
  // control socket holds for what is read now, whichever thread of the modem reads. (A caller
  // handed over, a longer note, stays for the front.)
  ssize_t receive(uint8_t* buf, size_t max) override {
    if (charset() == FrontCharset::undecided) {
      char note[2];
      int control = line_->control.get();
      if (ioRetry([&] { return recv(control, note, sizeof note, MSG_PEEK | MSG_DONTWAIT); }) == 1 &&
          ioRetry([&] { return recv(control, note, 1, MSG_DONTWAIT); }) == 1)
        told(note[0] == 'U');
    }
    return FrontCall::receive(buf, max);
  }
  // The line is free once this call has ended: the exchange may hand the next caller.
  // (Told before the stream ends: the exchange knows from it that the node hung up, and did
  // not end without.)
  void hangUp(FrontHangUp why) override {
    if (line_->current == this) {
      line_->current = nullptr;
      lineSendNote(line_->control.get(), "I");
    }
    FrontCall::hangUp(why);
  }

 private:
  std::shared_ptr<NodeLine> line_;
};

class NodeFront : public LineFront {
 public:
  NodeFront(UniqueFd control, int node) : line_(std::make_shared<NodeLine>()) {
    line_->control = std::move(control);
    name_ = names_.insert("NODE " + std::to_string(node)).first->c_str();
    suffix_ = " (node " + std::to_string(node) + ")";
    lineSendNote(line_->control.get(), "I");
  }
  const char* name() const override { return name_; }
  int fd() const override { return line_->control.get(); }
  int port() const override { return 0; }

  std::unique_ptr<FrontCall> accept() override {
    for (;;) {
      std::string note;
      UniqueFd fd(lineReceiveFd(line_->control.get(), &note));
      if (!fd.valid()) {
        if (errno == ENOMSG) {
          // The current caller's character set.
          if (line_->current && !note.empty()) line_->current->told(note[0] == 'U');
          continue;
        }
        if (errno == EPIPE) {
          // The exchange has gone, and with it the fronts: nobody more comes, and the node ends
          // as on a stop signal (its call, relayed by the exchange, is gone too).
          line_->control.reset();
          raise(SIGTERM);
          errno = EAGAIN;
        }
        return nullptr;
      }
      // "<charset><front> <port> <address>"
      FrontCharset charset = note.empty() || note[0] == '?' ? FrontCharset::undecided
                             : note[0] == 'U'               ? FrontCharset::utf8
                                                            : FrontCharset::cp437;
      if (!note.empty()) note.erase(0, 1);
      size_t first = note.find(' '), second = first == std::string::npos ? first : note.find(' ', first + 1);
      FrontPeer peer;
      // The modem keeps the name it was given for the call: each stays where it is.
      name_ = names_.insert(note.substr(0, first) + suffix_).first->c_str();
      if (second != std::string::npos) {
        peer.port = std::atoi(note.c_str() + first + 1);
        peer.address = note.substr(second + 1);
      }
      return std::make_unique<NodeCall>(std::move(fd), std::move(peer), charset, line_);
    }
  }

 private:
  std::shared_ptr<NodeLine> line_;
  std::set<std::string> names_;
  const char* name_;
  std::string suffix_;
};

}  // namespace

LineFrontPtr nodeFrontOpen(UniqueFd control, int node) {
  if (!control.valid()) return nullptr;
  return std::make_unique<NodeFront>(std::move(control), node);
}
