#include "modem/charset.h"

#include <cctype>

namespace {

std::string lowerCase(const std::string& text) {
  std::string lower = text;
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
  if (!locale.empty()) return localeSaysUtf8(locale);
  std::string type = lowerCase(terminalType);
  for (const char* prefix : {"xterm", "screen", "tmux", "rxvt", "putty"})
    if (startsWith(type, prefix)) return true;
  return type == "linux" || type == "vt220";
}

void CharsetFilter::turn(bool on) {
  if (on == on_) return;
  on_ = on;
  decoder_ = Utf8ToCp437();
}

void CharsetFilter::toCaller(std::string* data) {
  if (!on_) return;
  size_t i = 0;
  while (i < data->size() && static_cast<unsigned char>((*data)[i]) < 0x80) ++i;
  if (i == data->size()) return;  // plain ASCII: nothing to do
  scratch_.assign(*data, 0, i);
  cp437ToUtf8(reinterpret_cast<const uint8_t*>(data->data()) + i, data->size() - i, &scratch_);
  data->swap(scratch_);
}

void CharsetFilter::fromCaller(const uint8_t* bytes, size_t size, std::string* out) {
  if (on_) decoder_.feed(bytes, size, out);
  else out->append(reinterpret_cast<const char*>(bytes), size);
}
