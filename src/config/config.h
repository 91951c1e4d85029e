// The configuration file CORVELLA.CFG: read in full at start-up, in part again on a reload.
#pragma once
#include <string>
#include <vector>

struct Config;
struct FrontSetting;
class Status;

constexpr const char* configFileName = "CORVELLA.CFG";
// The most characters read as one line, the line end included; the rest of a longer line is read
// as the next line.
constexpr int configLineChars = 75;

enum FieldMode {
  fieldCommaOrBlank,  // a comma or a blank ends the field
  fieldCommaOnly,     // only a comma ends the field; blanks belong to it
};

// Reads the file from the current DOS directory into config (the reload first goes back to
// bootDirectory). firstRead 1: every keyword and the completeness checks; 0: only EVENT:,
// ACCESS:, USER: and LOG:, into a config that holds the first read's values with its tables
// cleared. 0 on success; 1 on failure, with the message in errorText (errorTextBytes; the caller
// shows it) and config filled as far as the read went. With detail, a failure also tells there
// what and where: the file, the line's number, the line as written and the reason.
int readConfiguration(Config& config, int firstRead, char* errorText, Status* detail = nullptr);

// Copies the field of line that starts at start into destination (zero-filled by the caller, at
// least capacity + 1 bytes), at most capacity characters. Returns where the next field starts,
// or -1 when the line has ended (start -1 leaves destination untouched).
int readField(const char* line, int start, char* destination, int capacity, FieldMode mode);

// The command text after a keyword of keywordLength characters: cut at the first "#", white space
// removed from its end, inner blanks and case kept. Writes at most outSize - 1 characters to out;
// returns how many.
int readCommandText(const char* line, int keywordLength, char* out, int outSize);

// The virtual modem's fronts of a DEVICE: value: items TELNET:, TCP:, SSH: or WEB: (any case)
// with a non-empty address and a port 0..65535, separated by commas. True with them in *fronts;
// false when the value is no such list, with the first item that is none in *wrong when given.
bool configParseFronts(const std::string& value, std::vector<FrontSetting>* fronts, std::string* wrong = nullptr);
