// Which character set a caller's terminal speaks, decided once per call from what its front
// learnt: the host's text is CP437, and a UTF-8 terminal gets it translated (see platform/cp437.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cp437.h"

// The locale that rules the character type, from the caller's LC_ALL, LC_CTYPE and LANG as sent
// (empty: not sent): the first one that is set, as a C library takes them. Empty when none is.
std::string charsetLocale(const std::string& lcAll, const std::string& lcCtype, const std::string& lang);

// True when the caller's terminal speaks UTF-8. A locale, when the caller sent one, decides
// (UTF-8 or not); else the terminal type: xterm*, screen*, tmux*, rxvt*, linux, vt220 and putty*
// speak UTF-8; ansi, ansi-bbs, pcansi, pc-ansi, scoansi, syncterm, cp437, no type at all and
// every type not known here get the host's bytes untouched. Types compare without case.
bool charsetCallerUtf8(const std::string& terminalType, const std::string& locale);

// One call's bytes between the host's CP437 and a caller's UTF-8 terminal: translated while on,
// untouched while off (a CP437 terminal, or a transfer engine or child program on the line).
class CharsetFilter {
 public:
  bool on() const { return on_; }
  // From the next byte on, both ways. A character the caller left unfinished when translation
  // stops is dropped: what follows is the transfer's own, untouched.
  void turn(bool on);
  // The host's bytes for the caller, translated in place while on.
  void toCaller(std::string* data);
  // The caller's bytes for the host onto *out: as they are while off.
  void fromCaller(const uint8_t* bytes, size_t size, std::string* out);

 private:
  bool on_ = false;
  Utf8ToCp437 decoder_;
  std::string scratch_;
};
