/*
 * Exercises the fronts that bring callers in: the admission limits, the queue that passes calls
 * between threads, a real TCP or TELNET connection over loopback, and the log line. The admission,
 * queue and log tests work on plain values or a fake platform, while the socket test uses the real
 * platform and a kernel-assigned port. Descriptor readiness is checked with poll, since that is
 * how a waiting call is noticed.
 */
#include "fronts/line_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/io.h"
#include "platform/seam.h"
#include "support/fake_platform.h"

namespace {

using std::string;

// The zero timeout makes this a snapshot of the present state that never blocks.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The one admission of the fronts with handshakes: the address's share first, then the total.
TEST(FrontAdmit, TheAddressShareThenTheTotal) {
  struct Case {
    int held, fromAddress;
    bool admitted;
    FrontOutcome refusal;
  };
  const FrontLimits limits{16, 4};
  // Both limits are exclusive: 15 held with 3 from the address still passes 16 and 4, one more of
  // either does not. The last row breaks both limits at once and so fixes which refusal wins.
  const Case cases[] = {
      {0, 0, true, FrontOutcome::rang},
      {15, 3, true, FrontOutcome::rang},
      {16, 0, false, FrontOutcome::refusedTotal},
      {5, 4, false, FrontOutcome::refusedAddress},
      {16, 4, false, FrontOutcome::refusedAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " held, " << c.fromAddress << " from the address");
    FrontOutcome refusal = FrontOutcome::rang;
    EXPECT_EQ(frontAdmit(limits, c.held, c.fromAddress, &refusal), c.admitted);
    EXPECT_EQ(refusal, c.refusal);
  }
}

// A front's thread hands calls over in order; the modem sees the descriptor readable while one
// waits, and a call it has not taken can be taken back.
TEST(FrontHandOff, CallsWaitInOrderAndOneNotTakenIsWithdrawn) {
  FrontHandOff handOff;
  ASSERT_TRUE(handOff.open());
  EXPECT_EQ(handOff.take(), nullptr);
  // An empty queue is told apart from a failure by errno, so it is read before any other call can
  // change it.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(readable(handOff.fd()));
  for (int port : {1, 2, 3}) handOff.handOver(std::make_unique<FrontCall>(UniqueFd(), FrontPeer{"::1", port}));
  EXPECT_TRUE(readable(handOff.fd()));
  // Taking 2 out of the middle of 1, 2, 3 must leave 1 and 3 in order; the repeat finds no match
  // and returns false.
  EXPECT_TRUE(handOff.withdraw([](const FrontCall& c) { return c.peer().port == 2; }));
  EXPECT_FALSE(handOff.withdraw([](const FrontCall& c) { return c.peer().port == 2; }));
  // Declarators are initialised left to right, so first really is the earlier take.
  std::unique_ptr<FrontCall> first = handOff.take(), second = handOff.take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->peer().port, 1);
  EXPECT_EQ(second->peer().port, 3);
  EXPECT_EQ(handOff.take(), nullptr);
  EXPECT_FALSE(readable(handOff.fd()));
}

// The TCP front takes a caller with his address and port; the TELNET front's call speaks the
// protocol and decides the character set by the terminal type.
TEST(TcpFront, AcceptsCallersWithTheirPeerAndTheTelnetCallChoosesTheCharset) {
  for (bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "TELNET" : "TCP");
    // Port 0 lets the kernel pick a free port, which front->port() then reports for the connect
    // below.
    LineFrontPtr front = frontOpenTcp(platform(), "127.0.0.1", 0, telnet, 120000);
    ASSERT_NE(front, nullptr);
    EXPECT_STREQ(front->name(), telnet ? "TELNET" : "TCP");
    EXPECT_EQ(front->accept(), nullptr);
    UniqueFd caller(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(front->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(caller.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The caller never bound a port, so the kernel's choice is read back to compare with the peer.
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    getsockname(caller.get(), reinterpret_cast<sockaddr*>(&mine), &length);
    pollfd p{front->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::unique_ptr<FrontCall> call = front->accept();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->peer().address, "127.0.0.1");
    EXPECT_EQ(call->peer().port, ntohs(mine.sin_port));
    EXPECT_EQ(call->plain(), !telnet);
    EXPECT_EQ(call->charset(), telnet ? FrontCharset::undecided : FrontCharset::cp437);
    if (!telnet) continue;
    string wire, data;
    call->start(&wire);
    // The middle piece needs its explicit length of 4, because its last byte is a NUL that would
    // otherwise end the string.
    const string answer = string("\xFF\xFB\x18") + string("\xFF\xFA\x18\x00", 4) + "xterm-256color\xFF\xF0";
    call->decode(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), &data, &wire);
    EXPECT_EQ(call->charset(), FrontCharset::utf8);
  }
}

TEST(FrontLog, OneLineForEachConnection) {
  FakePlatform os;
  frontLog(os, "WEB", FrontPeer{"::1", 4321}, FrontOutcome::refusedAddress);
  // The optional last argument is appended after the outcome, giving "answered, UTF-8".
  frontLog(os, "TELNET", FrontPeer{"127.0.0.1", 23}, FrontOutcome::answered, frontCharsetName(FrontCharset::utf8));
  EXPECT_EQ(os.systemLogLines.lines(),
            (std::vector<string>{"WEB connection from ::1 port 4321: refused (per-address limit)",
                                 "TELNET connection from 127.0.0.1 port 23: answered, UTF-8"}));
}

}  // namespace
