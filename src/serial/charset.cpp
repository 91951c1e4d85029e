/*
 * Picks the locale string that rules the character type, then decides from it, or without one from
 * the terminal type, whether a caller gets UTF-8. Both tests look at lower-cased copies.
 */
#include "serial/charset.h"

#include <cctype>

namespace {

std::string lowerCase(const std::string& text) {
  std::string lower = text;
  // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up must pass
  // through unsigned char.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "C.UTF-8", "en_US.utf8", "de_DE.UTF-8@euro".
bool localeSaysUtf8(const std::string& locale) {
  std::string lower = lowerCase(locale);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace

std::string charsetLocale(const std::string& lcAll, const std::string& lcCtype, const std::string& lang) {
  if (!lcAll.empty()) return lcAll;
  if (!lcCtype.empty()) return lcCtype;
  return lang;
}

bool charsetCallerUtf8(const std::string& terminalType, const std::string& locale) {
  // The locale "C" with type "xterm" ends here with false.
  if (!locale.empty()) return localeSaysUtf8(locale);
  std::string type = lowerCase(terminalType);
  for (const char* prefix : {"xterm", "screen", "tmux", "rxvt", "putty"})
    if (startsWith(type, prefix)) return true;
  return type == "linux" || type == "vt220";
}
