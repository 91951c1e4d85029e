/*
 * Puts the command loop's fixed screens on the call: tables of strings sent in order by showLines,
 * and single lines centred by showCentered. Expert mode shortens what a caller sees:
 * showCommandPrompt swaps the menu for one line of letters, and the help and information screens
 * end without their pause. The indents inside the tables are typed in, so a changed line has to be
 * aligned by hand.
 */
#include "host/menus.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "host/titles.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "services/prompts.h"

namespace {

constexpr int32_t closingPauseMs = 120000;
// The menu's title lines are centred in this many columns.
constexpr int menuWidthColumns = 78;

// Sends the strings as they stand and adds nothing between them, so the tables carry their own
// line ends and spacing.
void showLines(Call& call, const char* const* texts, size_t count) {
  for (size_t i = 0; i < count; ++i) showText(call, texts[i]);
}

// text centred as the menu title is, with "\r\n".
void showCentered(Call& call, const char* text) {
  // Holds 99 characters and the closing zero: snprintf cuts there, so a text of more than 97
  // characters would lose part of its line end.
  char line[100];
  // The maker line has 34 characters, so pad is (78 - 34) / 2 = 22; an odd remainder is rounded
  // down, which puts 11 characters after 33 blanks.
  int pad = (menuWidthColumns - int(std::strlen(text))) / 2;
  // printf takes a negative width as its absolute value, left-justified, so without this a text
  // wider than the menu would still get blanks before it.
  if (pad < 0) pad = 0;
  std::snprintf(line, sizeof line, "%*s%s\r\n", pad, "", text);
  showText(call, line);
}

const char* const menuTop[] = {
    "                          Corvella V3.00 - Main Menu\r\n",
    "                         ~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n",
};

// Follows the centred maker line. The last string has no line end, so the cursor stays behind
// "Select : " for the answer.
const char* const menuBody[] = {
    "\r\n",
    "      [D]ownload file         [R]ead mail           [I]nfo on Corvella\r\n",
    "      [U]pload file           [E]nter a message     [H]elp\r\n",
    "      [C]hange directory      [K]ill messages       [X]pert mode on/off\r\n",
    "      [L]ist directory        [V]iew userlist       [B]ulletin display\r\n",
    "      [T]ype file                                   [G]oodbye (log off)\r\n",
    "                              [S]hell-to-DOS        [O]perator chat\r\n",
    "\r\n",
    "                Select : ",
};

const char* const helpTexts[] = {
    "\r\n\r\n",
    "                               Corvella Help\r\n\r\n",
    "      *D - Download a file from Corvella to you.\r\n",
    "      *U - Upload a file from you to Corvella.\r\n",
    "      *C - Change the current Corvella directory.\r\n",
    "       L - List the contents of the current directory.\r\n",
    "      *T - Type out a file from the current directory to the screen.\r\n",
    "           The file should be a text (ASCII) file.\r\n",
    "      *R - Read Personal or Public mail.\r\n",
    "      *E - Enter a Personal or Public message or SysOp Comment.\r\n",
    "      *K - Kill (delete) Personal mail messages.\r\n",
    "       V - View Corvella User list.\r\n",
    "       S - Shell-to-DOS.\r\n",
    "       I - Information display about Corvella.\r\n",
    "       H - Displays this message.\r\n",
    "       X - Toggles Expert mode (full menus) on and off.\r\n",
    "       B - Display the logon Bulletin again.\r\n",
    "       G - Goodbye (Logoff). Exit from Corvella. \r\n",
    "       O - Page the SysOp for Operator chat.\r\n",
    "               * Command chaining is permitted. Secondary command\r\n",
    "                 or information may be appended, separated by a space.\r\n",
    "              {} Denote default action (<RETURN> selects default).",
    "\r\n",
};

const char* const infoPurpose[] = {
    "      Corvella offers easy file transfer between two computers over a\r\n",
    "      telephone line, with a few services around it: mail, a user list\r\n",
    "      and operator chat. It does so without the overhead of a full\r\n",
    "      bulletin board program.\r\n",
    "\r\n",
    "      Comments, questions and suggestions are welcome. Please write to:\r\n",
    "\r\n",
};

// No indents or line ends here: showCentered adds both, unlike the strings sent by showLines.
const char* const infoContact[] = {
    "Corvella Software",
    "P.O. Box 1992",
    "Springfield",
};

}  // namespace

void showCommandPrompt(Call& call) {
  if (call.expertMode) {
    newLine(call, 1, 0);
    showText(call, "  D,U,C,L,T,R,E,K,V,I,H,X,B,G,S,O  Select One (? for Help) : ");
    return;
  }
  newLine(call, 5, 0);
  showLines(call, menuTop, sizeof menuTop / sizeof menuTop[0]);
  showCentered(call, hostMakerText);
  showLines(call, menuBody, sizeof menuBody / sizeof menuBody[0]);
}

void showHelp(Call& call) {
  showLines(call, helpTexts, sizeof helpTexts / sizeof helpTexts[0]);
  if (!call.expertMode) pressEnterToContinue(call, closingPauseMs);
}

void showInformation(Call& call) {
  newLine(call, 4, 0);
  showCentered(call, "Corvella V3.00");
  showText(call, "\r\n");
  showLines(call, infoPurpose, sizeof infoPurpose / sizeof infoPurpose[0]);
  for (const char* line : infoContact) showCentered(call, line);
  showText(call, "\r\n");
  showText(call, "      Version 3.00, January 1992\r\n");
  if (!call.expertMode) pressEnterToContinue(call, closingPauseMs);
}
