// Which character set a caller's terminal speaks, decided once per call from what its front
// learnt: the host's text is CP437, and a UTF-8 terminal gets it translated (see platform/cp437.h).
#pragma once
#include <string>

// The locale that rules the character type, from the caller's LC_ALL, LC_CTYPE and LANG as sent
// (empty: not sent): the first one that is set, as a C library takes them. Empty when none is.
std::string charsetLocale(const std::string& lcAll, const std::string& lcCtype, const std::string& lang);

// True when the caller's terminal speaks UTF-8. A locale, when the caller sent one, decides
// (UTF-8 or not); else the terminal type: xterm*, screen*, tmux*, rxvt*, linux, vt220 and putty*
// speak UTF-8; ansi, ansi-bbs, pcansi, pc-ansi, scoansi, syncterm, cp437, no type at all and
// every type not known here get the host's bytes untouched. Types compare without case.
bool charsetCallerUtf8(const std::string& terminalType, const std::string& locale);
