#include "fronts/exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/socket.h"

namespace {

constexpr int relayChunkBytes = 16384;
// A relay holds at most this much on its way in either direction before it stops reading.
constexpr size_t relayBacklogBytes = 65536;
// A node that ends is started again, but no sooner than this after its last start.
constexpr int64_t restartSpacingMs = 1000;
// The bytes a node sent last still go to a caller who takes them within this time.
constexpr int64_t closingLimitMs = 10000;
// After a stop, the nodes have this long to end their calls.
constexpr int64_t stopLimitMs = 30000;
// What a modem says when the line drops.
constexpr const char* noCarrierText = "\r\nNO CARRIER\r\n";

int stopPipe[2] = {-1, -1};

void stopHandler(int) {
  int saved = errno;
  char byte = 1;
  (void)!write(stopPipe[1], &byte, 1);
  errno = saved;
}

int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A node in its tmux window has this long to reach the exchange once its window is made.
constexpr int64_t connectLimitMs = 15000;

struct Node {
  int number = 0;
  pid_t pid = -1;     // its process, once known
  bool child = false;  // the exchange's own child (else a tmux window's)
  bool launched = false;  // started, and not ended since
  UniqueFd control;  // the exchange's end of the node's control socket
  bool free = false;  // told "I": its line takes a caller
  int64_t startedMs = 0;
  std::string window;  // its tmux window ("@3"), once made
};

struct Relay {
  std::unique_ptr<FrontCall> call;
  const char* front = "";
  size_t node = 0;       // index in the exchange's nodes
  UniqueFd nodeEnd;      // the exchange's end of the socket pair; closed once the node is done
  std::string toCaller;  // as the connection carries it
  std::string toNode;    // the caller's plain bytes
  FrontCharset told = FrontCharset::undecided;
  bool nodeHungUp = false;  // the node said its line is free again: it hung up this call
  int64_t closingByMs = 0;  // set once the node is done: the last bytes go out until then
};

class Exchange {
 public:
  Exchange(const ExchangeOptions& options, std::vector<LineFrontPtr> fronts)
      : options_(options), fronts_(std::move(fronts)) {
    if (options.tmuxWindows) {
      localName_ = "corvella-exchange-" + std::to_string(getpid());
      local_.reset(lineListenLocal(localName_));
    }
    for (int i = 0; i < options.nodes; ++i) {
      Node node;
      node.number = i + 1;
      nodes_.push_back(std::move(node));
    }
  }

  void run() {
    for (Node& node : nodes_) start(node);
    int64_t stopByMs = 0;
    for (;;) {
      int64_t now = nowMs();
      if (stopping_) {
        bool nodesLeft = std::any_of(nodes_.begin(), nodes_.end(), [](const Node& n) { return n.control.valid(); });
        if (!nodesLeft && relays_.empty()) return;
        if (now >= stopByMs) {
          for (Node& node : nodes_)
            if (node.pid > 0) kill(node.pid, SIGKILL);
          stopByMs = now + stopLimitMs;
        }
      }
      int timeout = -1;
      auto due = [&](int64_t at) {
        int left = int(std::max<int64_t>(0, std::min<int64_t>(at - now, 60000)));
        if (timeout < 0 || left < timeout) timeout = left;
      };
      if (stopping_) due(stopByMs);
      for (const Node& node : nodes_)
        if (!node.control.valid() && !stopping_) due(node.startedMs + (node.launched ? connectLimitMs : restartSpacingMs));

      polls_.clear();
      polls_.push_back({stopPipe[0], POLLIN, 0});
      polls_.push_back({local_.get(), POLLIN, 0});
      size_t frontsAt = polls_.size();
      for (const LineFrontPtr& front : fronts_) polls_.push_back({front->fd(), POLLIN, 0});
      size_t nodesAt = polls_.size();
      for (const Node& node : nodes_) polls_.push_back({node.control.get(), POLLIN, 0});
      size_t relaysAt = polls_.size();
      for (Relay& relay : relays_) {
        FrontCall& call = *relay.call;
        short callEvents = 0, nodeEvents = 0;
        if (relay.nodeEnd.valid() && relay.toNode.size() < relayBacklogBytes) callEvents |= POLLIN;
        if (relay.nodeEnd.valid() && relay.toNode.size() < relayBacklogBytes && call.holdsInput()) timeout = 0;
        if (!relay.toCaller.empty()) {
          callEvents |= call.outputEvents();
          if (call.outputDueMs()) due(call.outputDueMs());
        }
        if (relay.nodeEnd.valid()) {
          if (relay.toCaller.size() < relayBacklogBytes) nodeEvents |= POLLIN;
          if (!relay.toNode.empty()) nodeEvents |= POLLOUT;
        } else {
          due(relay.closingByMs);
        }
        polls_.push_back({call.fd(), callEvents, 0});
        polls_.push_back({relay.nodeEnd.get(), nodeEvents, 0});
      }
      int r = poll(polls_.data(), nfds_t(polls_.size()), timeout);
      if (r < 0 && errno != EINTR) return;
      now = nowMs();

      if (r > 0 && polls_[0].revents) {
        char bytes[16];
        while (read(stopPipe[0], bytes, sizeof bytes) > 0) {
        }
        if (!stopping_) {
          stopping_ = true;
          stopByMs = now + stopLimitMs;
          fronts_.clear();  // nobody more is taken
          for (Node& node : nodes_)
            if (node.pid > 0) kill(node.pid, SIGTERM);
        }
        continue;
      }
      if (r > 0 && polls_[1].revents) takeNodes();
      // The nodes first: whether a node hung up or ended decides what its caller is told.
      for (size_t i = 0; r > 0 && i < nodes_.size(); ++i)
        if (polls_[nodesAt + i].revents) readControl(i);
      for (size_t i = 0; i < relays_.size(); ++i) {
        short callEvents = r > 0 ? polls_[relaysAt + 2 * i].revents : 0;
        short nodeEvents = r > 0 ? polls_[relaysAt + 2 * i + 1].revents : 0;
        serve(relays_[i], callEvents, nodeEvents, now);
      }
      relays_.erase(std::remove_if(relays_.begin(), relays_.end(), [](const Relay& x) { return !x.call; }),
                    relays_.end());
      for (size_t i = 0; r > 0 && !stopping_ && i < fronts_.size(); ++i)
        if (polls_[frontsAt + i].revents & POLLIN) takeCallers(*fronts_[i]);
      for (Node& node : nodes_) {
        if (node.control.valid() || stopping_) continue;
        // A window whose node never called in is made again.
        if (node.launched && now >= node.startedMs + connectLimitMs) node.launched = false;
        if (!node.launched && now >= node.startedMs + restartSpacingMs) start(node);
      }
    }
  }

 private:
  // Starts node's process in the same boot directory: this program with "--node <number>",
  // its control socket as descriptor 3. Node 1 keeps the terminal; the others run headless, or
  // in a tmux window of their own, from where they call the exchange's local socket.
  void start(Node& node) {
    node.startedMs = nowMs();
    node.free = false;
    node.launched = true;
    if (node.number != 1 && local_.valid()) {
      startWindow(node);
      return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    UniqueFd mine(pair[0]), theirs(pair[1]);
    std::string number = std::to_string(node.number);
    const char* argv[] = {options_.program.c_str(), "--node", number.c_str(), nullptr};
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      // Only what is safe between fork and exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      if (theirs.get() != 3) {
        dup2(theirs.get(), 3);
      } else {
        fcntl(3, F_SETFD, 0);
      }
      if (node.number != 1) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
          dup2(null, 0);
          dup2(null, 1);
        }
      }
      closefrom(4);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    node.pid = pid;
    node.child = true;
    node.control = std::move(mine);
    fcntl(node.control.get(), F_SETFL, fcntl(node.control.get(), F_GETFL) | O_NONBLOCK);
  }

  // tmux makes the node's window (the one the node of that number left goes first).
  void startWindow(Node& node) {
    std::string name = "node" + std::to_string(node.number);
    std::string number = std::to_string(node.number);
    if (!node.window.empty()) runTmux({"tmux", "kill-window", "-t", node.window.c_str(), nullptr});
    node.window = runTmux({"tmux", "new-window", "-d", "-P", "-F", "#{window_id}", "-n", name.c_str(),
                           options_.program.c_str(), "--node", number.c_str(), "--exchange", localName_.c_str(),
                           nullptr});
    while (!node.window.empty() && (node.window.back() == '\n' || node.window.back() == ' ')) node.window.pop_back();
    // 80 x 25 whatever terminal attaches, as the host's first window.
    if (!node.window.empty())
      runTmux({"tmux", "set-option", "-w", "-t", node.window.c_str(), "window-size", "manual", ";", "resize-window",
               "-t", node.window.c_str(), "-x", "80", "-y", "25", nullptr});
  }

  // Runs tmux (argv ends with nullptr) on the server of the pane the exchange runs in: what it
  // printed.
  std::string runTmux(std::vector<const char*> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::string();
    pid_t pid = fork();
    if (pid < 0) {
      close(out[0]);
      close(out[1]);
      return std::string();
    }
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 2);
      }
      dup2(out[1], 1);
      closefrom(3);
      execvp(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(out[1]);
    std::string printed;
    char buf[256];
    for (ssize_t n; (n = ioRead(out[0], buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
    close(out[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return printed;
  }

  // A node in its window calls in: its first note is "N<number>".
  void takeNodes() {
    for (;;) {
      int pid = -1;
      UniqueFd fd(lineAcceptLocal(local_.get(), &pid));
      if (!fd.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;  // another user's, or gone already
      }
      pollfd hello = {fd.get(), POLLIN, 0};
      char note[16] = {};
      if (poll(&hello, 1, 2000) != 1 || recv(fd.get(), note, sizeof note - 1, MSG_DONTWAIT) < 2 || note[0] != 'N')
        continue;
      int number = std::atoi(note + 1);
      if (number < 2 || number > int(nodes_.size())) continue;
      Node& node = nodes_[size_t(number - 1)];
      if (node.control.valid() || !node.launched || stopping_) continue;
      node.control = std::move(fd);
      node.pid = pid;
      node.child = false;
    }
  }

  // What a node's control socket brings: "I" (its line is free), or its end.
  void readControl(size_t index) {
    Node& node = nodes_[index];
    for (;;) {
      char note[16];
      ssize_t n = ioRetry([&] { return recv(node.control.get(), note, sizeof note, MSG_DONTWAIT); });
      if (n > 0) {
        if (note[0] == 'I') {
          node.free = true;
          for (Relay& relay : relays_)
            if (relay.node == index) relay.nodeHungUp = true;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ended(index);
      return;
    }
  }

  // The node's process has ended (or closed its control socket): its caller's line dropped.
  void ended(size_t index) {
    Node& node = nodes_[index];
    node.control.reset();
    node.free = false;
    node.launched = false;
    if (node.pid > 0 && node.child) {
      kill(node.pid, SIGKILL);
      while (waitpid(node.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    node.pid = -1;
    for (Relay& relay : relays_)
      if (relay.node == index && relay.nodeEnd.valid()) nodeDone(relay, nowMs());
  }

  void takeCallers(LineFront& front) {
    for (;;) {
      std::unique_ptr<FrontCall> call = front.accept();
      if (!call) return;
      size_t index = 0;
      while (index < nodes_.size() && !(nodes_[index].control.valid() && nodes_[index].free)) ++index;
      if (index == nodes_.size()) {
        // Every node has a call.
        frontLog(front.name(), call->peer(), FrontOutcome::busy);
        call->busy();
        continue;
      }
      handOver(front, std::move(call), index);
    }
  }

  void handOver(LineFront& front, std::unique_ptr<FrontCall> call, size_t index) {
    Node& node = nodes_[index];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
      call->busy();
      return;
    }
    UniqueFd mine(pair[0]), theirs(pair[1]);
    FrontCharset charset = call->charset();
    char mark = charset == FrontCharset::utf8 ? 'U' : charset == FrontCharset::cp437 ? 'C' : '?';
    std::string note = std::string(1, mark) + front.name() + " " + std::to_string(call->peer().port) + " " +
                       call->peer().address;
    if (lineSendFd(node.control.get(), theirs.get(), note) != 0) {
      call->busy();
      return;
    }
    node.free = false;
    std::string detail = "node " + std::to_string(node.number);
    frontLog(front.name(), call->peer(), FrontOutcome::rang, detail.c_str());
    Relay relay;
    relay.call = std::move(call);
    relay.front = front.name();
    relay.node = index;
    relay.nodeEnd = std::move(mine);
    relay.told = charset;
    relay.call->start(&relay.toCaller);
    relays_.push_back(std::move(relay));
  }

  // One round of a relay: the caller's bytes to the node, the node's to the caller.
  void serve(Relay& relay, short callEvents, short nodeEvents, int64_t now) {
    FrontCall& call = *relay.call;
    uint8_t buf[relayChunkBytes];
    if (relay.nodeEnd.valid() && ((callEvents & (POLLIN | POLLHUP | POLLERR)) || call.holdsInput())) {
      ssize_t n = call.receive(buf, sizeof buf);
      if (n > 0) {
        fromCaller(relay, buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        callerGone(relay);
        return;
      }
    }
    if (relay.nodeEnd.valid() && (nodeEvents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ioRetry([&] { return read(relay.nodeEnd.get(), buf, sizeof buf); });
      if (n > 0) {
        std::string data(reinterpret_cast<const char*>(buf), size_t(n));
        call.encode(&data, &relay.toCaller);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        nodeDone(relay, now);
      }
    }
    if (relay.nodeEnd.valid() && !relay.toNode.empty()) {
      ssize_t n = ioRetry([&] { return send(relay.nodeEnd.get(), relay.toNode.data(), relay.toNode.size(), MSG_NOSIGNAL); });
      if (n > 0) {
        relay.toNode.erase(0, size_t(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        nodeDone(relay, now);
      }
    }
    if (!flushCaller(relay)) {
      callerGone(relay);
      return;
    }
    // The node is done: the call ends once its last bytes are out, or in time.
    if (!relay.nodeEnd.valid() && (relay.toCaller.empty() || now >= relay.closingByMs)) {
      relay.call->hangUp(FrontHangUp::modem);
      relay.call.reset();
    }
  }

  void fromCaller(Relay& relay, const uint8_t* bytes, size_t size) {
    FrontCall& call = *relay.call;
    if (call.plain()) {
      relay.toNode.append(reinterpret_cast<const char*>(bytes), size);
      return;
    }
    std::string data;
    call.decode(bytes, size, &data, &relay.toCaller);
    // A character set told after the call began reaches the node before the bytes after it.
    FrontCharset charset = call.charset();
    if (charset != relay.told && charset != FrontCharset::undecided) {
      relay.told = charset;
      lineSendNote(nodes_[relay.node].control.get(), charset == FrontCharset::utf8 ? "U" : "C");
    }
    relay.toNode += data;
  }

  // The caller's bytes as the connection takes them: false when he has gone.
  bool flushCaller(Relay& relay) {
    while (!relay.toCaller.empty()) {
      ssize_t n = relay.call->transmit(reinterpret_cast<const uint8_t*>(relay.toCaller.data()), relay.toCaller.size());
      if (n > 0) {
        relay.toCaller.erase(0, size_t(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  // The node has closed its end: it hung up, or it ended without (its caller hears the line
  // drop). What the node sent last still goes out.
  void nodeDone(Relay& relay, int64_t now) {
    relay.nodeEnd.reset();
    relay.toNode.clear();
    if (!relay.nodeHungUp) {
      std::string text = noCarrierText;
      relay.call->encode(&text, &relay.toCaller);
    }
    relay.closingByMs = now + closingLimitMs;
    if (!relay.toCaller.empty() && relay.call->takeLast(&relay.toCaller)) relay.toCaller.clear();
  }

  // The caller hung up: the node's line drops (it sees the end of its stream).
  void callerGone(Relay& relay) {
    relay.nodeEnd.reset();
    relay.call->hangUp(FrontHangUp::caller);
    relay.call.reset();
  }

  const ExchangeOptions& options_;
  std::vector<LineFrontPtr> fronts_;
  std::vector<Node> nodes_;
  std::vector<Relay> relays_;
  std::vector<pollfd> polls_;
  bool stopping_ = false;
  std::string localName_;  // the nodes' socket of this machine, with tmux windows
  UniqueFd local_;
};

}  // namespace

int exchangeRun(const ExchangeOptions& options, std::string* failure) {
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = stopHandler;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<LineFrontPtr> fronts;
  if (!lineFrontsOpen(options.line, &fronts, failure)) return 1;
  Exchange exchange(options, std::move(fronts));
  exchange.run();
  return 0;
}
