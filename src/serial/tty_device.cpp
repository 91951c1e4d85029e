#include "serial/tty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/io.h"
#include "platform/seam.h"
#include "platform/socket.h"
#include "serial/line_device.h"
#include "serial/serial.h"

namespace {

// The kernel's termios2 (asm/termbits.h cannot be included beside termios.h): the call that
// sets any speed, which 7200 and 14400 bit/s need.
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr unsigned long tcgets2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long tcsets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t cbaudBits = 0010017;
constexpr tcflag_t botherBits = 0010000;
constexpr int inputSpeedShift = 16;  // CIBAUD holds the input speed's bits

// How often the modem-status lines are read while nothing else happens: a tty does not signal
// a change of DCD or RI (CLOCAL), and the host's waits should see it soon.
constexpr int statusPollMs = 200;
// How often a tty that failed (unplugged, pty master gone) is opened again.
constexpr int reopenIntervalMs = 2000;
// The file system of pseudo-terminal slaves (linux/magic.h).
constexpr long devptsMagic = 0x1cd1;

speed_t speedConstant(int32_t speed) {
  switch (speed) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return 0;
  }
}

bool processAlive(long pid) {
  if (pid <= 0) return false;
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

class TtyDevice : public LineDevice {
 public:
  TtyDevice(Platform& os, const std::string& path, const std::string& lockDir)
      : path_(path), lockDir_(lockDir), clock_(os) {}
  ~TtyDevice() override {
    closeFd();
    ttyLockRelease(lockDir_.c_str(), path_.c_str());
  }

  // Opens and programs the tty; false when it cannot.
  bool open() {
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t;
    if (tcgetattr(fd, &t) != 0 || ioctl(fd, TIOCEXCL) != 0) {  // no tty at all
      int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (!haveSaved_) {
      saved_ = t;
      haveSaved_ = true;
    }
    int bits;
    hasModemLines_ = ioctl(fd, TIOCMGET, &bits) == 0;
    struct statfs fs;
    isPty_ = fstatfs(fd, &fs) == 0 && long(fs.f_type) == devptsMagic;
    fd_.store(fd);
    failed_.store(false);
    program();
    applyControl();
    return true;
  }

  void lineWait(int wakeFd, bool wantRead, bool wantWrite) override {
    wakeFd_.store(wakeFd);
    if (writeFailed_.exchange(false)) fail();
    int fd = fd_.load();
    if (fd < 0) {
      // Failed: only the waker and the next attempt to open it again. A pseudo-terminal whose
      // master went away never comes back: its name is soon given to another program's
      // terminal, which must not be taken over. What is queued meanwhile is swallowed at once.
      int64_t left = nextReopenMs_ - clock_.monotonicMs();
      if (!isPty_ && left <= 0) {
        reopen();
        return;
      }
      pollfd p{wakeFd, POLLIN, 0};
      poll(&p, 1, wantWrite ? 0 : isPty_ ? -1 : int(left));
      return;
    }
    pollfd p[2] = {{wakeFd, POLLIN, 0}, {fd, short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0}};
    int r = poll(p, 2, hasModemLines_ ? statusPollMs : -1);
    if (r > 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[1].revents & POLLIN)) fail();
  }

  int lineRead(uint8_t* buf, int max) override {
    int fd = fd_.load();
    if (fd < 0) return 0;
    ssize_t n = ioRead(fd, buf, size_t(max));
    if (n > 0) return int(n);
    if (n < 0 && errno == EAGAIN) return 0;
    fail();  // EIO: the device went away
    return 0;
  }

  int lineWrite(const uint8_t* buf, int count) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);  // against a close by fail() in the I/O thread
      int fd = fd_.load();
      if (fd < 0) return count;  // a dead line swallows what is sent
      ssize_t n = ioWrite(fd, buf, size_t(count));
      if (n >= 0) return int(n);
      if (errno == EAGAIN) return 0;
    }
    // The device went away: the I/O thread closes it and tries to open it again.
    writeFailed_.store(true);
    int wakeFd = wakeFd_.load();
    if (wakeFd >= 0) lineWakerSignal(wakeFd);
    return count;
  }

  int lineStatus() override {
    std::lock_guard<std::mutex> hold(mutex_);
    int fd = fd_.load();
    if (fd < 0) return 0;
    if (!hasModemLines_) return lineStatusDcd;
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) return 0;
    return ((bits & TIOCM_CD) ? lineStatusDcd : 0) | ((bits & TIOCM_RI) ? lineStatusRi : 0);
  }

  void lineControl(int bits) override {
    control_.store(bits);
    applyControl();
  }

  void lineSpeed(int32_t speed, char parity, int dataBits, int stopBits) override {
    speed_.store(speed);
    parity_.store(parity);
    dataBits_.store(dataBits);
    stopBits_.store(stopBits);
    program();
  }

  int lineSuspend() override {
    int fd = fd_.load();
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }

  void lineResume() override {
    int fd = fd_.load();
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

 private:
  // Raw, no flow control, CLOCAL, at the programmed speed and framing (the host uses 8N1).
  void program() {
    std::lock_guard<std::mutex> hold(mutex_);
    int fd = fd_.load();
    if (fd < 0) return;
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    switch (dataBits_.load()) {
      case 5: t.c_cflag |= CS5; break;
      case 6: t.c_cflag |= CS6; break;
      case 7: t.c_cflag |= CS7; break;
      default: t.c_cflag |= CS8; break;
    }
    char parity = parity_.load();
    if (parity == 'E') t.c_cflag |= PARENB;
    if (parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (stopBits_.load() == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    int32_t speed = speed_.load();
    speed_t constant = speedConstant(speed);
    if (constant) cfsetspeed(&t, constant);
    tcsetattr(fd, TCSANOW, &t);
    // Both directions at exactly this speed, also those without a B constant (7200, 14400);
    // a kernel without termios2 keeps what cfsetspeed set.
    if (speed > 0) {
      KernelTermios2 t2;
      if (ioctl(fd, tcgets2, &t2) == 0) {
        t2.c_cflag &= ~(cbaudBits | (cbaudBits << inputSpeedShift));
        t2.c_cflag |= botherBits | (botherBits << inputSpeedShift);
        t2.c_ispeed = speed_t(speed);
        t2.c_ospeed = speed_t(speed);
        ioctl(fd, tcsets2, &t2);
      }
    }
  }

  void applyControl() {
    std::lock_guard<std::mutex> hold(mutex_);
    int fd = fd_.load();
    if (fd < 0 || !hasModemLines_) return;  // a pty has no modem-control lines
    int bits = control_.load();
    int on = 0, off = 0;
    ((bits & modemControlDtr) ? on : off) |= TIOCM_DTR;
    ((bits & modemControlRts) ? on : off) |= TIOCM_RTS;
    if (on) ioctl(fd, TIOCMBIS, &on);
    if (off) ioctl(fd, TIOCMBIC, &off);
  }

  void closeFd() {
    std::lock_guard<std::mutex> hold(mutex_);
    int fd = fd_.exchange(-1);
    if (fd < 0) return;
    if (haveSaved_) tcsetattr(fd, TCSANOW, &saved_);
    ioctl(fd, TIOCNXCL);
    ::close(fd);
  }

  void fail() {
    if (fd_.load() < 0) return;
    failed_.store(true);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ::close(fd_.exchange(-1));
    }
    nextReopenMs_ = clock_.monotonicMs() + reopenIntervalMs;
  }

  void reopen() {
    if (!open()) nextReopenMs_ = clock_.monotonicMs() + reopenIntervalMs;
  }

  std::string path_;
  std::string lockDir_;
  Platform& clock_;  // the platform of the run, chosen before the device opens
  std::atomic<int> fd_{-1};
  std::atomic<bool> failed_{false};
  std::atomic<bool> writeFailed_{false};
  std::atomic<int> wakeFd_{-1};
  std::atomic<int> control_{0};
  std::atomic<int32_t> speed_{0};
  std::atomic<char> parity_{'N'};
  std::atomic<int> dataBits_{8};
  std::atomic<int> stopBits_{1};
  std::atomic<bool> hasModemLines_{false};
  bool isPty_ = false;
  bool haveSaved_ = false;
  termios saved_{};
  int64_t nextReopenMs_ = 0;
  std::mutex mutex_;
};

std::string lockPath(const char* lockDir, const char* devicePath) {
  std::string name = devicePath;
  if (name.compare(0, 5, "/dev/") == 0) name.erase(0, 5);
  else if (name.rfind('/') != std::string::npos) name.erase(0, name.rfind('/') + 1);
  for (char& c : name)
    if (c == '/') c = '_';
  return std::string(lockDir) + "/LCK.." + name;
}

// The PID in a lock file; -1 when there is none. Another program's lock is opened without
// waiting and read only when it is a regular file: a FIFO there would hold the open for good.
long lockOwner(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  char text[32];
  ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ioRead(fd, text, sizeof text - 1) : -1;
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = 0;
  long pid = -1;
  if (std::sscanf(text, "%ld", &pid) != 1) pid = -1;
  return pid;
}

}  // namespace

void ttyLockPath(const char* lockDir, const char* devicePath, char* out, int outBytes) {
  std::snprintf(out, size_t(outBytes), "%s", lockPath(lockDir, devicePath).c_str());
}

int ttyLockAcquire(const char* lockDir, const char* devicePath) {
  if (access(lockDir, F_OK) != 0) return 0;  // no lock directory on this system
  std::string lock = lockPath(lockDir, devicePath);
  std::string temp = std::string(lockDir) + "/LTMP." + std::to_string(getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char text[16];
  int len = std::snprintf(text, sizeof text, "%10d\n", int(getpid()));
  bool written = ioWrite(fd, text, size_t(len)) == len;
  ::close(fd);
  int result = -1;
  for (int attempt = 0; written && attempt < 2; ++attempt) {
    if (link(temp.c_str(), lock.c_str()) == 0) {
      result = 0;
      break;
    }
    if (errno != EEXIST) break;
    long owner = lockOwner(lock);
    if (processAlive(owner)) break;  // in use (by us too: one opener at a time)
    unlink(lock.c_str());            // stale
  }
  unlink(temp.c_str());
  return result;
}

void ttyLockRelease(const char* lockDir, const char* devicePath) {
  std::string lock = lockPath(lockDir, devicePath);
  if (lockOwner(lock) == long(getpid())) unlink(lock.c_str());
}

LineDevicePtr ttyDeviceOpen(Platform& os, const char* path, const char* lockDir, Status* status) {
  if (ttyLockAcquire(lockDir, path) != 0) {
    int error = errno;
    std::string lock = lockPath(lockDir, path);
    long owner = lockOwner(lock);
    if (!status) return nullptr;
    if (owner > 0 && processAlive(owner))
      *status = Status::failure(StatusCode::busy, std::string(path) + ": locked by process " + std::to_string(owner) +
                                                      " (" + lock + ")");
    else
      *status = Status::failure(statusCodeOfErrno(error), std::string(path) + ": cannot write its lock file in " + lockDir + ": " +
                                    ioErrorText(error),
                                error);
    return nullptr;
  }
  auto device = std::make_unique<TtyDevice>(os, path, lockDir);
  if (!device->open()) {
    int error = errno;
    device.reset();  // its end releases the lock
    if (status) {
      std::string reason = error == ENOTTY ? "not a tty" : ioErrorText(error);
      *status = Status::failure(statusCodeOfErrno(error), std::string(path) + ": " + reason, error);
    }
    return nullptr;
  }
  return device;
}
