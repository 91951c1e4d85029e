#include "fronts/telnet_codec.h"

#include <libtelnet.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

const telnet_telopt_t telnetOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// What libtelnet is given of a telnet caller's bytes. A subnegotiation is held until it ends and
// then given whole; one that runs past subnegotiationLimitBytes is given up, and what follows is
// the caller's data again (libtelnet alone would swallow 16 KB of it first). Subnegotiations of
// the compression options are dropped: libtelnet would start to inflate the caller's input on
// its own, though nobody agreed to it.
class TelnetSubnegotiationGuard {
 public:
  static constexpr size_t subnegotiationLimitBytes = 512;
  // A subnegotiation not ended within this is given up too: the caller's next bytes are data.
  static constexpr int64_t subnegotiationLimitMs = 2000;

  // Appends to out what libtelnet is to see of data, which came at nowMs.
  void take(const uint8_t* data, size_t size, int64_t nowMs, std::string* out) {
    if (state_ != State::data && state_ != State::iac && state_ != State::option &&
        nowMs - heldSinceMs_ >= subnegotiationLimitMs)
      giveUp();
    size_t i = 0;
    while (i < size) {
      if (state_ == State::data) {
        const void* at = std::memchr(data + i, TELNET_IAC, size - i);
        size_t end = at ? size_t(static_cast<const uint8_t*>(at) - data) : size;
        out->append(reinterpret_cast<const char*>(data + i), end - i);
        if (!at) return;
        state_ = State::iac;
        i = end + 1;
        continue;
      }
      uint8_t b = data[i++];
      switch (state_) {
        case State::iac:
          if (b == TELNET_SB) {
            held_.assign({char(TELNET_IAC), char(TELNET_SB)});
            heldSinceMs_ = nowMs;
            state_ = State::sbOption;
            break;
          }
          out->push_back(char(TELNET_IAC));
          out->push_back(char(b));
          state_ = b >= TELNET_WILL && b <= TELNET_DONT ? State::option : State::data;
          break;
        case State::option:
          out->push_back(char(b));
          state_ = State::data;
          break;
        case State::sbOption:
          held_.push_back(char(b));
          heldBytes_ = 0;
          state_ = State::sb;
          break;
        case State::sb:
          if (b == TELNET_IAC) {
            state_ = State::sbIac;
          } else if (heldBytes_ == subnegotiationLimitBytes) {
            giveUp();
            --i;  // the first byte past the limit is data
          } else {
            held_.push_back(char(b));
            ++heldBytes_;
          }
          break;
        case State::sbIac:
          if (b == TELNET_SE) {
            finish(out);
            state_ = State::data;
          } else if (b != TELNET_IAC) {
            // A command inside: the subnegotiation ends there and the command counts.
            finish(out);
            state_ = State::iac;
            --i;
          } else if (heldBytes_ == subnegotiationLimitBytes) {
            giveUp();
            out->append(2, char(TELNET_IAC));
          } else {
            held_.append(2, char(TELNET_IAC));
            ++heldBytes_;
            state_ = State::sb;
          }
          break;
        case State::data:
          break;
      }
    }
  }

 private:
  enum class State { data, iac, option, sbOption, sb, sbIac };
  static constexpr uint8_t compressOption = 85;  // MCCP version 1; COMPRESS2 is version 2

  void finish(std::string* out) {
    uint8_t option = uint8_t(held_[2]);
    if (option != compressOption && option != TELNET_TELOPT_COMPRESS2) {
      out->append(held_);
      out->push_back(char(TELNET_IAC));
      out->push_back(char(TELNET_SE));
    }
    held_.clear();
  }

  void giveUp() {
    held_.clear();
    state_ = State::data;
  }

  State state_ = State::data;
  std::string held_;      // the subnegotiation so far as it came, from its IAC SB
  size_t heldBytes_ = 0;  // its bytes after the option (a doubled IAC is one)
  int64_t heldSinceMs_ = 0;  // when its IAC SB came
};

}  // namespace

struct TelnetCodec::Guard : TelnetSubnegotiationGuard {};

TelnetCodec::TelnetCodec()
    : telnet_(telnet_init(telnetOptions, event, 0, this)), guard_(std::make_unique<Guard>()) {}

TelnetCodec::~TelnetCodec() {
  if (telnet_) telnet_free(telnet_);
}

void TelnetCodec::start(std::string* wire) {
  wire_ = wire;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
  wire_ = nullptr;
}

void TelnetCodec::decode(const uint8_t* bytes, size_t size, std::string* data, std::string* wire, int64_t nowMs) {
  data_ = data;
  wire_ = wire;
  input_.clear();
  guard_->take(bytes, size, nowMs, &input_);
  if (!input_.empty()) telnet_recv(telnet_, input_.data(), input_.size());
  data_ = nullptr;
  wire_ = nullptr;
}

void TelnetCodec::encode(const uint8_t* bytes, size_t size, std::string* wire) {
  wire_ = wire;
  telnet_send(telnet_, reinterpret_cast<const char*>(bytes), size);
  wire_ = nullptr;
}

// A text-mode caller ends a line with CR LF or CR NUL: the host gets one CR.
void TelnetCodec::takeData(const uint8_t* bytes, size_t size) {
  size_t from = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = bytes[i];
    if (pendingCr_) {
      pendingCr_ = false;
      if (b == '\n' || b == 0) {
        data_->append(reinterpret_cast<const char*>(bytes + from), i - from);
        from = i + 1;
        continue;
      }
    }
    if (b == '\r' && !callerBinary_) pendingCr_ = true;
  }
  data_->append(reinterpret_cast<const char*>(bytes + from), size - from);
}

void TelnetCodec::event(telnet_t*, telnet_event_t* ev, void* user) {
  auto* c = static_cast<TelnetCodec*>(user);
  switch (ev->type) {
    case TELNET_EV_DATA:
      if (c->data_) c->takeData(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
      break;
    case TELNET_EV_SEND:
      if (c->wire_) c->wire_->append(ev->data.buffer, ev->data.size);
      break;
    case TELNET_EV_WILL:
      if (ev->neg.telopt == TELNET_TELOPT_BINARY) c->callerBinary_ = true;
      // The caller will tell its terminal type: asked once, the first answer counts.
      if (ev->neg.telopt == TELNET_TELOPT_TTYPE && !c->terminalTypeTold_) telnet_ttype_send(c->telnet_);
      break;
    case TELNET_EV_WONT:
      if (ev->neg.telopt == TELNET_TELOPT_BINARY) c->callerBinary_ = false;
      if (ev->neg.telopt == TELNET_TELOPT_TTYPE) c->terminalTypeTold_ = true;
      break;
    case TELNET_EV_TTYPE:
      if (ev->ttype.cmd == TELNET_TTYPE_IS && !c->terminalTypeTold_) {
        c->terminalTypeTold_ = true;
        c->terminalType_ = ev->ttype.name ? ev->ttype.name : "";
      }
      break;
    default:  // other options are refused by the table; protocol errors are skipped
      break;
  }
}
