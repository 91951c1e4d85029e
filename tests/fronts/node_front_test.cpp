#include "fronts/node_front.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/socket.h"

namespace {

// The exchange's side of a node's control socket.
class NodeFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    exchange.reset(pair[0]);
    front = nodeFrontOpen(UniqueFd(pair[1]), 2);
    ASSERT_NE(front, nullptr);
  }
  // The next note the node sent, "" when none waits.
  std::string note() {
    char text[16];
    ssize_t n = recv(exchange.get(), text, sizeof text, MSG_DONTWAIT);
    return n > 0 ? std::string(text, size_t(n)) : std::string();
  }
  // Hands the node a caller's stream with its note; the exchange's end of it.
  UniqueFd handOver(const std::string& text) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd mine(pair[0]), theirs(pair[1]);
    EXPECT_EQ(lineSendFd(exchange.get(), theirs.get(), text), 0);
    return mine;
  }
  UniqueFd exchange;
  LineFrontPtr front;
};

TEST_F(NodeFrontTest, CallsComeWithTheirPeerAndTheLineIsFreeOnceTheyEnd) {
  EXPECT_EQ(note(), "I");  // free at start
  EXPECT_EQ(front->accept(), nullptr);
  EXPECT_EQ(errno, EAGAIN);

  UniqueFd caller = handOver("CTELNET 4242 192.0.2.7");
  std::unique_ptr<FrontCall> call = front->accept();
  ASSERT_NE(call, nullptr);
  EXPECT_STREQ(front->name(), "TELNET (node 2)");
  EXPECT_EQ(call->peer().address, "192.0.2.7");
  EXPECT_EQ(call->peer().port, 4242);
  EXPECT_EQ(call->charset(), FrontCharset::cp437);
  // The caller's bytes pass as they are.
  ASSERT_EQ(write(caller.get(), "\xff\x00x", 3), 3);
  uint8_t got[8];
  EXPECT_EQ(call->receive(got, sizeof got), 3);
  EXPECT_EQ(note(), "");

  // The node tells that it hung up before the caller's stream ends.
  call->hangUp(FrontHangUp::modem);
  EXPECT_EQ(note(), "I");
  char byte;
  EXPECT_EQ(read(caller.get(), &byte, 1), 0);
}

TEST_F(NodeFrontTest, ACharacterSetToldLaterReachesTheCallOnTheLine) {
  note();
  UniqueFd caller = handOver("?SSH 50000 2001:db8::1");
  std::unique_ptr<FrontCall> call = front->accept();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->peer().address, "2001:db8::1");
  EXPECT_EQ(call->charset(), FrontCharset::undecided);
  ASSERT_EQ(lineSendNote(exchange.get(), "U"), 0);
  EXPECT_EQ(front->accept(), nullptr);
  EXPECT_EQ(call->charset(), FrontCharset::utf8);

  // A caller handed while one is on (the modem tells him BUSY) leaves the call on the line.
  UniqueFd second = handOver("CWEB 1 127.0.0.1");
  std::unique_ptr<FrontCall> busy = front->accept();
  ASSERT_NE(busy, nullptr);
  busy->busy();
  busy.reset();
  EXPECT_EQ(note(), "");
  call->hangUp(FrontHangUp::caller);
  EXPECT_EQ(note(), "I");
}

}  // namespace
