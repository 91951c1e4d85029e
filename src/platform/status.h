// The outcome of opening, reading or starting something (a configuration line, a modem
// sequence, a line device, a front, a key or certificate): a small code, the text that says what
// and where, and the system's error number when the system refused. It travels up to the one
// place that turns it into the operator's text; the small integers of the host's own interfaces
// stay where they are.
#pragma once
#include <cerrno>
#include <string>
#include <utility>

enum class StatusCode {
  ok = 0,
  invalid,      // a value or file that is malformed or out of range
  notFound,     // a file, directory or device that is not there
  denied,       // the system or a check refused (permissions, a key too open)
  busy,         // held by someone else (a locked tty, an address in use)
  ioError,      // the system failed while reading or writing
};

// The code that a system error number stands for.
inline StatusCode statusCodeOfErrno(int sysErrno) {
  switch (sysErrno) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return StatusCode::notFound;
    case EACCES:
    case EPERM:
      return StatusCode::denied;
    case EADDRINUSE:
    case EBUSY:
      return StatusCode::busy;
    case EINVAL:
    case EADDRNOTAVAIL:
    case ENOTTY:
    case ENOTDIR:
      return StatusCode::invalid;
    default:
      return StatusCode::ioError;
  }
}

class Status {
 public:
  Status() = default;
  static Status okStatus() { return Status(); }
  static Status failure(StatusCode code, std::string text, int sysErrno = 0) {
    Status s;
    s.code_ = code;
    s.text_ = std::move(text);
    s.sysErrno_ = sysErrno;
    return s;
  }

  bool ok() const { return code_ == StatusCode::ok; }
  StatusCode code() const { return code_; }
  // What failed and where, for the operator's log and standard error; empty when ok.
  const std::string& text() const { return text_; }
  // The system's error number behind the failure, 0 when the system was not asked.
  int sysErrno() const { return sysErrno_; }

 private:
  StatusCode code_ = StatusCode::ok;
  std::string text_;
  int sysErrno_ = 0;
};
