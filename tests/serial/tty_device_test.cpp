/*
 * Tests the tty line device and its lock files against real kernel objects: a fresh lock directory
 * for each test and, for the port tests, a pseudo-terminal whose master end stays with the test.
 * What the test writes to the master comes out of the port's read calls, and what goes into the
 * port is read back from the master. The port fixture builds on the lock fixture, so the directory
 * exists before a device is opened and is removed after the port is closed. Whether a lock counts
 * as held depends on the PID text in its file, so the tests plant live, ended and unreadable
 * owners.
 */
#include "serial/tty_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/seam.h"
#include "serial/line_device.h"
#include "serial/serial.h"
#include "support/held_resources.h"

namespace {

using std::string;

// The steady clock does not jump when the system time is set, so deadlines built on it hold.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Polls every 5 ms. The condition is tested before the deadline, so it runs at least once even
// with a timeout of 0, and one that comes true during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
  int64_t end = nowMs() + timeoutMs;
  while (!condition()) {
    if (nowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A missing file and an empty one both give "", so tests that mean "no lock" ask access() instead.
// At most 63 bytes are read, while a lock text with a PID is 11.
string readLockFile(const string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  char buf[64] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return string(buf, n);
}

// Mode "w" truncates, so a shorter text leaves nothing of the earlier owner's behind.
void writeLockFile(const string& path, const string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// The PID of a process that has ended.
pid_t deadPid() {
  // The child leaves with _exit so that it does not flush stdio buffers copied from the parent or
  // run its exit handlers. The wait matters too: until it is reaped, an ended child remains a
  // zombie and its PID still looks alive.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The PID is right-aligned in ten columns and followed by a newline: PID 1 gives nine spaces, "1"
// and "\n".
string lockText(long pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

// Gives each test an empty lock directory under /tmp, so the system's own locks play no part and
// tests running side by side do not meet.
class LockDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/corvella-lock-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // gtest calls TearDown even after a failed SetUp. If mkdtemp failed, dir is still empty and rm
    // -f without an operand removes nothing.
    std::system(("rm -rf " + dir).c_str());
  }
  // The path comes from the code under test. The literals in the first test pin it down, and the
  // others can then rely on it.
  string lockOf(const char* device) {
    char out[256];
    ttyLockPath(dir.c_str(), device, out, sizeof out);
    return out;
  }
  string dir;
};

TEST_F(LockDir, LockFileNamesFollowTheDevice) {
  EXPECT_EQ(lockOf("/dev/ttyS0"), dir + "/LCK..ttyS0");
  EXPECT_EQ(lockOf("/dev/ttyUSB1"), dir + "/LCK..ttyUSB1");
  // Only the leading /dev/ is dropped. A slash further in becomes an underscore, which keeps the
  // lock a single name inside the directory.
  EXPECT_EQ(lockOf("/dev/pts/3"), dir + "/LCK..pts_3");
}

TEST_F(LockDir, TakesReleasesAndRefusesALiveOwner) {
  // 0 means the caller may go on, -1 that somebody else holds the device.
  ASSERT_EQ(ttyLockAcquire(dir.c_str(), "/dev/ttyS1"), 0);
  EXPECT_EQ(readLockFile(lockOf("/dev/ttyS1")), lockText(getpid()));
  // Held by this (live) process: a second opener is refused.
  EXPECT_EQ(ttyLockAcquire(dir.c_str(), "/dev/ttyS1"), -1);
  ttyLockRelease(dir.c_str(), "/dev/ttyS1");
  EXPECT_EQ(access(lockOf("/dev/ttyS1").c_str(), F_OK), -1);
  // Another live process (init) holds it.
  writeLockFile(lockOf("/dev/ttyS1"), lockText(1));
  EXPECT_EQ(ttyLockAcquire(dir.c_str(), "/dev/ttyS1"), -1);
  ttyLockRelease(dir.c_str(), "/dev/ttyS1");  // not ours: left alone
  EXPECT_EQ(readLockFile(lockOf("/dev/ttyS1")), lockText(1));
}

TEST_F(LockDir, StaleLocksAreReplaced) {
  struct Case {
    const char* what;
    string content;
    bool fifo;  // no lock file at all; reading one once waited for a writer for good
  };
  const Case cases[] = {
      {"owner has ended", lockText(deadPid()), false},
      {"no PID in it", "garbage\n", false},
      {"empty", "", false},
      {"a FIFO", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fifo) ASSERT_EQ(mkfifo(lockOf("/dev/ttyS2").c_str(), 0666), 0);
    else writeLockFile(lockOf("/dev/ttyS2"), c.content);
    // For all four contents the old entry has to give way to a regular file with this process's
    // PID.
    ASSERT_EQ(ttyLockAcquire(dir.c_str(), "/dev/ttyS2"), 0);
    EXPECT_EQ(readLockFile(lockOf("/dev/ttyS2")), lockText(getpid()));
    // Frees the name for the next case: mkfifo fails on a path that exists.
    ttyLockRelease(dir.c_str(), "/dev/ttyS2");
  }
  // No temporary files are left behind.
  DIR* d = opendir(dir.c_str());
  int entries = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++entries;
  closedir(d);
  // The last lock was released inside the loop, so the directory has to be empty again.
  EXPECT_EQ(entries, 0);
}

TEST_F(LockDir, MissingLockDirectoryTakesNoLock) {
  // Here 0 means only "go ahead": without a directory there is no lock file, and the device can
  // still be used.
  EXPECT_EQ(ttyLockAcquire((dir + "/absent").c_str(), "/dev/ttyS0"), 0);
}

// A pseudo-terminal pair: the port opens the slave, the test plays the modem on the master.
class PtyLine : public LockDir {
 protected:
  void SetUp() override {
    // The base comes first because openPort() passes its directory to the device.
    LockDir::SetUp();
    // O_NOCTTY keeps the terminal from becoming the test's controlling one. O_CLOEXEC keeps the
    // master out of programs that are started, where a copy would hold the line up after the test
    // closes its own.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The slave cannot be opened until it is unlocked, so this has to come before openPort().
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that its next call may overwrite, hence the copy into a string.
    slavePath = ptsname(master);
  }
  void TearDown() override {
    // The port goes before its lock directory because closing it removes the lock file there. A
    // test that closes port or master itself resets the member, or it would be closed twice here.
    if (port) serialClose(port);
    if (master >= 0) close(master);
    LockDir::TearDown();
  }
  // Opening takes two steps: the device claims the tty and its lock, then moves into the port,
  // which owns it from there on. The last argument asks for an I/O thread.
  void openPort() {
    LineDevicePtr device = ttyDeviceOpen(platform(), slavePath.c_str(), dir.c_str());
    ASSERT_NE(device, nullptr);
    port = serialOpenDevice(platform(), std::move(device), true);
  }
  // Gathers pieces until count bytes are there, the time is up or the master fails. The result can
  // be shorter than count, or longer if the last read brought more, so callers compare the whole
  // string.
  string masterReads(size_t count, int timeoutMs = 5000) {
    string got;
    int64_t end = nowMs() + timeoutMs;
    while (got.size() < count && nowMs() < end) {
      pollfd p{master, POLLIN, 0};
      // Waiting in slices of 100 ms brings the loop back to its deadline even when nothing
      // arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  int master = -1;
  string slavePath;
  SerialPort* port = nullptr;
};

TEST_F(PtyLine, RawBytesBothWaysAndPtyLineStates) {
  openPort();
  serialSetLine(port, 2400, 'N', 8, 1);
  string all;
  // All 256 values include those a terminal in its usual mode would act on, such as 0x03
  // (interrupt), 0x13 (stop output) and CR.
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  for (char c : all) serialSendWatched(port, uint8_t(c), nullptr);
  serialPush(port);
  EXPECT_EQ(masterReads(all.size()), all);
  ASSERT_EQ(write(master, all.data(), all.size()), ssize_t(all.size()));
  string got;
  // The size is tested first, so there is no wait after the 256th byte. A negative result ends the
  // loop early and the comparison then fails.
  for (int b; got.size() < all.size() && (b = serialGetTimed(port, 3000)) >= 0;) got.push_back(char(b));
  EXPECT_EQ(got, all);
  // A pty has no modem lines: carrier on, no ring, DTR writes ignored.
  EXPECT_EQ(serialCarrier(port), 1);
  EXPECT_EQ(serialRing(port), 0);
  serialSetModemControl(port, 0);
  EXPECT_EQ(serialCarrier(port), 1);
  EXPECT_EQ(serialModemControl(port), 0);
  // A tty's carrier line may not be wired: only CARRIER: says whether to trust it.
  EXPECT_EQ(serialCarrierExact(port), 0);
}

TEST_F(PtyLine, ModeIsRaw8N1WithoutFlowControlAtEveryConfiguredSpeed) {
  // Terminal settings belong to the tty and not to a descriptor, so a second open of the slave
  // shows what the port has set.
  openPort();
  // As root the exclusive flag does not stop a second open; otherwise the check is skipped.
  int probe = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "the tty is held exclusively";
  // 7200 and 14400 have no B constant in Linux's termios.h, so the speeds are checked as plain
  // numbers further down.
  const int32_t speeds[] = {300, 1200, 2400, 4800, 7200, 9600, 14400, 19200, 38400};
  for (int32_t speed : speeds) {
    SCOPED_TRACE(speed);
    serialSetLine(port, speed, 'N', 8, 1);
    termios t;
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // With CLOCAL set, the modem status lines are ignored and a missing carrier does not block the
    // line.
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    // Without ICANON bytes arrive before a line end, without ECHO the caller's input is not sent
    // back by the tty, and without ISIG 0x03 is just data.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // The kernel fills this struct by position, so field order and sizes must match its own
    // layout. The size, 44 bytes (16 of flags, 20 of characters, 8 of speeds), is also part of the
    // request number that _IOR builds.
    struct {
      tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
      cc_t c_line;
      cc_t c_cc[19];
      speed_t c_ispeed, c_ospeed;
    } t2;
    ASSERT_EQ(ioctl(probe, _IOR('T', 0x2A, t2), &t2), 0);
    EXPECT_EQ(int32_t(t2.c_ospeed), speed);
    EXPECT_EQ(int32_t(t2.c_ispeed), speed);
  }
  close(probe);
}

TEST_F(PtyLine, HeldExclusivelyWithALockFile) {
  openPort();
  char lock[256];
  ttyLockPath(dir.c_str(), slavePath.c_str(), lock, sizeof lock);
  EXPECT_EQ(readLockFile(lock), lockText(getpid()));
  // Even the process that owns the lock is refused a second open.
  EXPECT_EQ(ttyDeviceOpen(platform(), slavePath.c_str(), dir.c_str()), nullptr);
  serialClose(port);
  port = nullptr;
  EXPECT_EQ(access(lock, F_OK), -1) << "closing removes the lock";
  // Locked by another live process: the open fails.
  writeLockFile(lock, lockText(1));
  EXPECT_EQ(ttyDeviceOpen(platform(), slavePath.c_str(), dir.c_str()), nullptr);
  unlink(lock);
}

TEST_F(PtyLine, NoSuchDeviceOrNoTtyFailsTheOpen) {
  EXPECT_EQ(ttyDeviceOpen(platform(), "/dev/corvella-no-such-tty", dir.c_str()), nullptr);
  // /dev/null can be opened but is not a terminal, so this failure comes from a different check
  // than the missing path above.
  EXPECT_EQ(ttyDeviceOpen(platform(), "/dev/null", dir.c_str()), nullptr);
  char lock[256];
  ttyLockPath(dir.c_str(), "/dev/null", lock, sizeof lock);
  EXPECT_EQ(access(lock, F_OK), -1) << "a failed open leaves no lock";
}

TEST_F(PtyLine, SuspendHandsABlockingLineToAChild) {
  openPort();
  serialSuspend(port);
  int fd = serialLineFd(port);
  ASSERT_GE(fd, 0);
  // A child program expects reads that wait. With O_NONBLOCK left on, it would get an error
  // whenever no input is ready.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(write(master, "in", 2), 2);
  char buf[8];
  ASSERT_EQ(read(fd, buf, 2), 2);  // the port does not take the child's input away
  EXPECT_EQ(string(buf, 2), "in");
  ASSERT_EQ(write(fd, "out", 3), 3);
  EXPECT_EQ(masterReads(3), "out");
  // After the resume the port reads the line again, so the next byte arrives through
  // serialGetTimed and not at the descriptor.
  serialResume(port);
  ASSERT_EQ(write(master, "z", 1), 1);
  EXPECT_EQ(serialGetTimed(port, 3000), 'z');
}

TEST_F(PtyLine, ATtyThatDisappearsDropsCarrierAndWedgesNothing) {
  int fdsBefore = heldDescriptors() - 1;  // the master is closed below
  int threadsBefore = heldThreads();
  openPort();
  // Closing the master hangs up the slave, much as if a USB adapter had been pulled out.
  close(master);
  master = -1;
  EXPECT_TRUE(waitFor([&] { return serialCarrier(port) == 0; }));
  // What the host still sends is lost, but nothing waits for ever.
  for (int i = 0; i < 3000; ++i) serialSendWatched(port, 'x', nullptr);
  // Nobody can take the bytes any more, so a drain that waited for them to leave would hang here.
  serialDrain(port);
  EXPECT_EQ(serialGetTimed(port, 100), -1);
  serialClose(port);
  port = nullptr;
  EXPECT_EQ(heldDescriptors(), fdsBefore);
  // A joined thread leaves the task list a moment after the join returns.
  EXPECT_TRUE(waitFor([&] { return heldThreads() == threadsBefore; }))
      << heldThreads() << " threads, " << threadsBefore << " before";
  // A following line works.
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  slavePath = ptsname(master);
  // Both the device and its lock are taken anew, which shows that the dead line left no lock in
  // the way.
  openPort();
  ASSERT_EQ(write(master, "ok", 2), 2);
  EXPECT_EQ(serialGetTimed(port, 3000), 'o');
}

TEST_F(PtyLine, TheNameOfAVanishedPtyIsNotTakenBackWhenAnotherTerminalGetsIt) {
  openPort();
  close(master);
  master = -1;
  ASSERT_TRUE(waitFor([&] { return serialCarrier(port) == 0; }));
  // The freed name goes to the next terminal made (unless another program made one first).
  int other = -1;
  // A master with another name is closed at once, so at most one is kept. The loop ends at the
  // first match.
  for (int i = 0; i < 20 && other < 0; ++i) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(m, 0);
    if (grantpt(m) == 0 && unlockpt(m) == 0 && slavePath == ptsname(m)) other = m;
    else close(m);
  }
  if (other < 0) GTEST_SKIP() << "the name went to another program";
  // Hands the new master to TearDown, which closes it on every way out from here.
  master = other;
  // Past the time a failed line waits before it opens its device again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The path exists again, but behind it is somebody else's terminal, so the port has to stay
  // without carrier.
  EXPECT_EQ(serialCarrier(port), 0);
  int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << "the new terminal is held by the port";
  close(slave);
}

TEST_F(PtyLine, WithoutAThreadBytesMoveOnlyWhenPumped) {
  LineDevicePtr device = ttyDeviceOpen(platform(), slavePath.c_str(), dir.c_str());
  ASSERT_NE(device, nullptr);
  port = serialOpenDevice(platform(), std::move(device), false);
  ASSERT_EQ(write(master, "ab", 2), 2);
  serialPut('z', port);
  // Time enough for an I/O thread, if there were one, to fetch "ab" and make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(serialGet(port), -1);
  // One pump serves both directions: it brings in "ab" and sends out the waiting "z".
  serialPump(port);
  EXPECT_EQ(serialGet(port), 'a');
  EXPECT_EQ(serialGet(port), 'b');
  EXPECT_EQ(masterReads(1), "z");
}

}  // namespace
