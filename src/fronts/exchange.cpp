#include "fronts/exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/socket.h"
#include "platform/terminal_signals.h"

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
// After the end of its stream a relay waits this long to learn whether its node hung up.
constexpr int toldLimitMs = 2000;
// What a modem says when the line drops.
constexpr const char* noCarrierText = "\r\nNO CARRIER\r\n";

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

// What the exchange's thread and a relay's thread share: whether the relay's node hung up the
// call (it said its line is free) or ended without, and whether the relay is through.
struct RelayState {
  std::mutex lock;
  std::condition_variable told;
  bool nodeHungUp = false;
  bool nodeEnded = false;
  std::atomic<bool> done{false};
};

// One caller's call, relayed on a thread of its own between his connection and his node: the
// caller's bytes decoded to the node, the node's encoded to the caller.
class Relay {
 public:
  Relay(Platform& os, std::unique_ptr<FrontCall> call, UniqueFd nodeEnd, UniqueFd control,
        std::shared_ptr<RelayState> state, int wakeFd)
      : os_(os), call_(std::move(call)), nodeEnd_(std::move(nodeEnd)), control_(std::move(control)),
        state_(std::move(state)), wakeFd_(wakeFd) {
    told_ = call_->charset();
    call_->start(&toCaller_);
  }

  void run() {
    while (call_) {
      int64_t now = os_.monotonicMs();
      int timeout = -1;
      auto due = [&](int64_t at) {
        int left = int(std::max<int64_t>(0, std::min<int64_t>(at - now, 60000)));
        if (timeout < 0 || left < timeout) timeout = left;
      };
      short callEvents = 0, nodeEvents = 0;
      if (nodeEnd_.valid() && toNode_.size() < relayBacklogBytes) {
        callEvents |= POLLIN;
        if (call_->holdsInput()) timeout = 0;
      }
      if (!toCaller_.empty()) {
        callEvents |= call_->outputEvents();
        if (call_->outputDueMs()) due(call_->outputDueMs());
      }
      if (nodeEnd_.valid()) {
        if (toCaller_.size() < relayBacklogBytes) nodeEvents |= POLLIN;
        if (!toNode_.empty()) nodeEvents |= POLLOUT;
      } else {
        due(closingByMs_);
      }
      if (call_->keepDueMs()) due(call_->keepDueMs());
      pollfd polls[2] = {{call_->fd(), callEvents, 0}, {nodeEnd_.get(), nodeEvents, 0}};
      int r = poll(polls, 2, timeout);
      if (r < 0 && errno != EINTR) break;
      serve(r > 0 ? polls[0].revents : 0, r > 0 ? polls[1].revents : 0);
    }
    if (call_) call_->hangUp(FrontHangUp::modem);
    call_.reset();
    state_->done = true;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

 private:
  // One round: the caller's bytes to the node, the node's to the caller.
  void serve(short callEvents, short nodeEvents) {
    uint8_t buf[relayChunkBytes];
    if (nodeEnd_.valid() && ((callEvents & (POLLIN | POLLHUP | POLLERR)) || call_->holdsInput())) {
      ssize_t n = call_->receive(buf, sizeof buf);
      if (n > 0) {
        fromCaller(buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        callerGone();
        return;
      }
    }
    if (nodeEnd_.valid() && (nodeEvents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ioRetry([&] { return read(nodeEnd_.get(), buf, sizeof buf); });
      if (n > 0) {
        std::string data(reinterpret_cast<const char*>(buf), size_t(n));
        call_->encode(&data, &toCaller_);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        nodeDone();
      }
    }
    if (nodeEnd_.valid() && !toNode_.empty()) {
      ssize_t n = ioRetry([&] { return send(nodeEnd_.get(), toNode_.data(), toNode_.size(), MSG_NOSIGNAL); });
      if (n > 0) {
        toNode_.erase(0, size_t(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        nodeDone();
      }
    }
    int64_t keepDue = call_->keepDueMs();
    if (keepDue && os_.monotonicMs() >= keepDue && !call_->keep(&toCaller_)) {
      callerGone();  // he has gone without a word
      return;
    }
    if (!flushCaller()) {
      callerGone();
      return;
    }
    // The node is done: the call ends once its last bytes are out, or in time.
    if (!nodeEnd_.valid() && (toCaller_.empty() || os_.monotonicMs() >= closingByMs_)) {
      call_->hangUp(FrontHangUp::modem);
      call_.reset();
    }
  }

  void fromCaller(const uint8_t* bytes, size_t size) {
    if (call_->plain()) {
      toNode_.append(reinterpret_cast<const char*>(bytes), size);
      return;
    }
    std::string data;
    call_->decode(bytes, size, &data, &toCaller_);
    // A character set told after the call began reaches the node before the bytes after it.
    FrontCharset charset = call_->charset();
    if (charset != told_ && charset != FrontCharset::undecided) {
      told_ = charset;
      lineSendNote(control_.get(), charset == FrontCharset::utf8 ? "U" : "C");
    }
    toNode_ += data;
  }

  // The caller's bytes as the connection takes them: false when he has gone.
  bool flushCaller() {
    while (!toCaller_.empty()) {
      ssize_t n = call_->transmit(reinterpret_cast<const uint8_t*>(toCaller_.data()), toCaller_.size());
      if (n > 0) {
        toCaller_.erase(0, size_t(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  // The node has closed its end: it hung up (it told the exchange so before it closed), or it
  // ended without, and its caller hears the line drop. What the node sent last still goes out.
  void nodeDone() {
    nodeEnd_.reset();
    toNode_.clear();
    bool hungUp;
    {
      std::unique_lock<std::mutex> hold(state_->lock);
      state_->told.wait_for(hold, std::chrono::milliseconds(toldLimitMs),
                            [&] { return state_->nodeHungUp || state_->nodeEnded; });
      hungUp = state_->nodeHungUp;
    }
    if (!hungUp) {
      std::string text = noCarrierText;
      call_->encode(&text, &toCaller_);
    }
    closingByMs_ = os_.monotonicMs() + closingLimitMs;
    if (!toCaller_.empty() && call_->takeLast(&toCaller_)) toCaller_.clear();
  }

  // The caller hung up: the node's line drops (it sees the end of its stream).
  void callerGone() {
    nodeEnd_.reset();
    call_->hangUp(FrontHangUp::caller);
    call_.reset();
  }

  Platform& os_;  // its clock
  std::unique_ptr<FrontCall> call_;
  UniqueFd nodeEnd_;      // the exchange's end of the socket pair; closed once the node is done
  UniqueFd control_;      // the node's control socket (a copy of the exchange's), for its notes
  std::shared_ptr<RelayState> state_;
  int wakeFd_;            // told when the relay is through
  std::string toCaller_;  // as the connection carries it
  std::string toNode_;    // the caller's plain bytes
  FrontCharset told_ = FrontCharset::undecided;
  int64_t closingByMs_ = 0;  // set once the node is done: the last bytes go out until then
};

// A relay as the exchange's thread keeps it.
struct RelayRun {
  size_t node = 0;  // index in the exchange's nodes
  std::shared_ptr<RelayState> state;
  std::thread thread;
};

class Exchange {
 public:
  Exchange(Platform& os, const ExchangeOptions& options, std::vector<LineFrontPtr> fronts)
      : os_(os), options_(options), fronts_(std::move(fronts)) {
    // By hand in a terminal outside tmux, nodes 2 and up get their windows in a tmux server of
    // the exchange's own, which the operator attaches to.
    if (!options.tmuxWindows && options.nodes > 1 && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
      ownServer_ = "corvella-" + std::to_string(getpid());
    if (options.tmuxWindows || !ownServer_.empty()) {
      char here[4096];
      if (getcwd(here, sizeof here)) bootDirectory_ = here;
      localName_ = "corvella-exchange-" + std::to_string(getpid());
      local_.reset(lineListenLocal(localName_));
    }
    for (int i = 0; i < options.nodes; ++i) {
      Node node;
      node.number = i + 1;
      nodes_.push_back(std::move(node));
    }
  }

  // (A relay still running when the exchange gives up ends with the process.)
  ~Exchange() {
    for (RelayRun& relay : relays_)
      if (relay.thread.joinable()) relay.thread.detach();
  }

  void run() {
    // The pane node 1 keeps is its window.
    const char* pane = getenv("TMUX_PANE");
    if (local_.valid() && pane) runTmux({"rename-window", "-t", pane, "node1"});
    if (!ownServer_.empty()) openOwnServer();
    for (Node& node : nodes_) start(node);
    serve();
    // The windows go with the host (their nodes have ended by now, and with them the server),
    // and the server's socket, which tmux leaves behind.
    if (!ownServer_.empty()) {
      runTmux({"kill-server"});
      if (!ownSocket_.empty()) unlink(ownSocket_.c_str());
    }
  }

 private:
  // Tells the operator where the consoles of nodes 2 and up are: on the terminal, before node
  // 1's console takes it, and in the system log. Without tmux they run headless.
  void openOwnServer() {
    std::string nodes = options_.nodes == 2 ? "Node 2 has its console"
                                            : "Nodes 2 to " + std::to_string(options_.nodes) + " have their consoles";
    std::string text;
    int status = -1;
    runTmux({"-V"}, &status);
    if (status == 0) {
      text = nodes + " in tmux: tmux -L " + ownServer_ + " attach";
    } else {
      text = "tmux is not installed: nodes 2 and up run without a console";
      ownServer_.clear();
      local_.reset();
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    os_.systemLog(text.c_str());
  }

  void serve() {
    int64_t stopByMs = 0;
    for (;;) {
      int64_t now = os_.monotonicMs();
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
      polls_.push_back({terminalSignalPipe(), POLLIN, 0});
      polls_.push_back({local_.get(), POLLIN, 0});
      size_t frontsAt = polls_.size();
      for (const LineFrontPtr& front : fronts_) polls_.push_back({front->fd(), short(stopping_ ? 0 : POLLIN), 0});
      size_t nodesAt = polls_.size();
      for (const Node& node : nodes_) polls_.push_back({node.control.get(), POLLIN, 0});
      polls_.push_back({relaysDone_.get(), POLLIN, 0});
      int r = poll(polls_.data(), nfds_t(polls_.size()), timeout);
      if (r < 0 && errno != EINTR) return;
      now = os_.monotonicMs();

      if (r > 0 && polls_[0].revents) {
        terminalSignalsDrain();
        if (terminalStopRequested() && !stopping_) {
          stopping_ = true;
          stopByMs = now + stopLimitMs;
          // Nobody more is taken; the fronts themselves stay until their last calls are through.
          for (Node& node : nodes_)
            if (node.pid > 0) kill(node.pid, SIGTERM);
        }
        continue;
      }
      if (r > 0 && polls_[1].revents) takeNodes();
      // The nodes first: whether a node hung up or ended decides what its caller is told.
      for (size_t i = 0; r > 0 && i < nodes_.size(); ++i)
        if (polls_[nodesAt + i].revents) readControl(i);
      if (r > 0 && polls_.back().revents) joinRelays();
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

  // Starts node's process in the same boot directory: this program with "--node <number>",
  // its control socket as descriptor 3. Node 1 keeps the terminal; the others run headless, or
  // in a tmux window of their own (the pane's server's, or the exchange's own server's), from
  // where they call the exchange's local socket.
  void start(Node& node) {
    node.startedMs = os_.monotonicMs();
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
    if (!node.window.empty()) runTmux({"kill-window", "-t", node.window.c_str()});
    std::vector<const char*> command = {options_.program.c_str(), "--node", number.c_str(), "--exchange",
                                        localName_.c_str()};
    // (In the boot directory, whatever directory the tmux session began in.)
    std::vector<const char*> make = {"new-window", "-d", "-P", "-F", "#{window_id}", "-c", bootDirectory_.c_str(),
                                     "-n", name.c_str()};
    make.insert(make.end(), command.begin(), command.end());
    node.window = runTmux(make);
    // The exchange's own server has a session only while a window is in it: the first window
    // (and the one that follows a last window that ended) makes it.
    if (node.window.empty() && !ownServer_.empty()) {
      make = {"new-session", "-d", "-s", "corvella", "-x", "80", "-y", "25", "-P", "-F", "#{window_id}", "-c",
              bootDirectory_.c_str(), "-n", name.c_str()};
      make.insert(make.end(), command.begin(), command.end());
      node.window = runTmux(make);
      if (!node.window.empty() && ownSocket_.empty())
        ownSocket_ = runTmux({"display-message", "-p", "#{socket_path}"});
      while (!ownSocket_.empty() && ownSocket_.back() == '\n') ownSocket_.pop_back();
    }
    while (!node.window.empty() && (node.window.back() == '\n' || node.window.back() == ' ')) node.window.pop_back();
    // 80 x 25 whatever terminal attaches, as the host's first window.
    if (!node.window.empty())
      runTmux({"set-option", "-w", "-t", node.window.c_str(), "window-size", "manual", ";", "resize-window", "-t",
               node.window.c_str(), "-x", "80", "-y", "25"});
  }

  // Runs tmux with args on the server of the pane the exchange runs in, or on its own server:
  // what it printed; its exit status in *status (127: no tmux to run).
  std::string runTmux(std::vector<const char*> args, int* status = nullptr) {
    std::vector<const char*> argv = {"tmux"};
    if (!ownServer_.empty()) argv.insert(argv.end(), {"-L", ownServer_.c_str()});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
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
    int waited = 0;
    while (waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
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
          for (RelayRun& relay : relays_)
            if (relay.node == index) tell(relay, true);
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
    for (RelayRun& relay : relays_)
      if (relay.node == index) tell(relay, false);
  }

  // What became of a relay's node: it hung up the call, or it ended.
  void tell(RelayRun& relay, bool hungUp) {
    std::lock_guard<std::mutex> hold(relay.state->lock);
    (hungUp ? relay.state->nodeHungUp : relay.state->nodeEnded) = true;
    relay.state->told.notify_all();
  }

  // The relays that are through.
  void joinRelays() {
    uint64_t count;
    (void)!read(relaysDone_.get(), &count, sizeof count);
    for (RelayRun& relay : relays_)
      if (relay.state->done) relay.thread.join();
    relays_.erase(std::remove_if(relays_.begin(), relays_.end(), [](const RelayRun& x) { return !x.thread.joinable(); }),
                  relays_.end());
  }

  void takeCallers(LineFront& front) {
    for (;;) {
      std::unique_ptr<FrontCall> call = front.accept();
      if (!call) return;
      size_t index = 0;
      while (index < nodes_.size() && !(nodes_[index].control.valid() && nodes_[index].free)) ++index;
      if (index == nodes_.size()) {
        // Every node has a call.
        frontLog(os_, front.name(), call->peer(), FrontOutcome::busy);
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
    frontLog(os_, front.name(), call->peer(), FrontOutcome::rang, detail.c_str());
    UniqueFd control(fcntl(node.control.get(), F_DUPFD_CLOEXEC, 0));
    RelayRun relay;
    relay.node = index;
    relay.state = std::make_shared<RelayState>();
    try {
      auto worker = std::make_shared<Relay>(os_, std::move(call), std::move(mine), std::move(control), relay.state,
                                            relaysDone_.get());
      relay.thread = std::thread([worker] { worker->run(); });
    } catch (const std::system_error&) {
      return;  // no thread: the caller's connection closes with the relay
    }
    relays_.push_back(std::move(relay));
  }

  Platform& os_;  // the clock and the fronts' system log
  const ExchangeOptions& options_;
  std::vector<LineFrontPtr> fronts_;
  std::vector<Node> nodes_;
  std::vector<RelayRun> relays_;
  UniqueFd relaysDone_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::vector<pollfd> polls_;
  bool stopping_ = false;
  std::string localName_;  // the nodes' socket of this machine, with tmux windows
  UniqueFd local_;
  std::string bootDirectory_;  // where the nodes run
  std::string ownServer_;  // the socket name of the exchange's own tmux server, when it has one
  std::string ownSocket_;  // its socket's path
};

}  // namespace

int exchangeRun(Platform& os, const ExchangeOptions& options, Status* status) {
  // SIGTERM, SIGINT and SIGHUP stop the exchange through the program's one signal pipe.
  terminalSignalsInstall();
  if (terminalSignalPipe() < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  std::vector<LineFrontPtr> fronts;
  if (!lineFrontsOpen(os, options.line, &fronts, status)) return 1;
  Exchange exchange(os, options, std::move(fronts));
  exchange.run();
  return 0;
}
