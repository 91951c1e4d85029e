// The operator's screen: the cell buffer that stands for video memory, the console's text window,
// cursor and attribute that write into it, and the stack of open windows with what each covers.
// The host builds one at start and hands it down; the renderer shows its cell buffer.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/videobuffer.h"

constexpr uint8_t consoleDefaultAttribute = 0x07;
constexpr int windowLevelCapacity = 10;

// The console's text window (1-based screen coordinates), attribute and cursor.
struct ConsoleState {
  int left = 1, top = 1, right = screenColumns, bottom = screenRows;
  uint8_t attribute = consoleDefaultAttribute;
  int x = 1, y = 1;  // window-relative
};

// What a window covered, kept by its stack level until closeWindow.
struct WindowState {
  uint8_t left, top, right, bottom;  // the console's text window before the open
  uint8_t attribute;
  int16_t cursorX, cursorY;           // relative to that text window
  int16_t screenHeight, screenWidth;
  std::unique_ptr<uint8_t[]> saveBuffer;  // screenHeight x screenWidth x 2 bytes
};

struct Screen {
  // Blank as the PC shows it at power-on: light grey on black, cursor home and visible, no
  // window open.
  Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  VideoBuffer video;
  ConsoleState console;
  int windowLevel = -1;  // the top of windowStack, -1 while none is open
  WindowState windowStack[windowLevelCapacity];
};
