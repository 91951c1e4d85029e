// The configuration and its three tables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int accountCapacity = 25;
constexpr int accessPathCapacity = 25;
constexpr int externalCapacity = 6;
constexpr int scratchLineCount = 20;
constexpr int scratchLineBytes = 85;
constexpr int driveCapacity = 26;
constexpr int nodeCapacity = 32;  // NODES: at most
// The SSH line's host key in the boot directory when no SSHKEY: line names another.
constexpr const char* sshKeyDefaultName = "SSHHOST.KEY";

struct UserAccount {
  char firstName[16];
  char lastName[31];
  char password[9];
  int16_t securityLevel;
  char mailName[9];
};

struct AccessPath {
  char path[63];
  int16_t level;
};

struct ExternalProtocol {
  char name[36];  // menu text with one blank before and after it
  char uploadBatch[9];
  char downloadBatch[9];
};

// A DRIVE: line of the configuration file: a further drive letter and the host directory behind it.
struct DriveMapping {
  char letter;  // 'A'..'Z', 0 when the entry is unused
  char hostDirectory[256];
};

// One front of the virtual modem as a DEVICE: list names it: TELNET:, TCP:, SSH: or WEB:, an
// address and a port.
enum class FrontKind { telnet, tcp, ssh, web };
struct FrontSetting {
  FrontKind kind = FrontKind::telnet;
  std::string address;  // an IPv6 address without its brackets; "*": every address
  int port = 0;         // 0..65535 (0: any free one)
  std::string text;     // the item as the configuration wrote it, for messages
};

// What the configuration file says and the tables prepared from it, with the facts of the
// start-up they are read against. Built by readConfiguration and read-only afterwards: a reload
// makes a new one, which the host puts in place between calls.
struct Config {
  int16_t comPort;
  int32_t baudRate;
  int16_t baudLocked;
  int16_t ringback;
  int16_t isdnMode;
  char initCommand[50];
  char resetCommand[15];
  char hangupCommand[15];
  int16_t hangupDefined;
  int16_t bootLevel;
  int16_t overwriteLevel;
  int16_t sysopLevel;
  int16_t viewLevel;
  int16_t uploadLevel;
  int16_t chatMode;  // the CHAT: line; the operator's F1 toggles the host's own copy
  int16_t shellLevel;
  int16_t eventHour;
  int16_t eventMinute;
  int16_t eventDefined;
  char startDirectory[64];
  // The start directory as start-up enters it: set only when START: names a drive.
  char startPath[64];
  int16_t chdirLevel;
  AccessPath accessPaths[accessPathCapacity];
  int16_t lastAccessPath;
  int16_t defaultAccessLevel;
  ExternalProtocol externals[externalCapacity];
  int16_t lastExternal;
  UserAccount accounts[accountCapacity];
  int16_t userCount;
  int16_t carrierWatch;
  int16_t logEnabled;
  int16_t debugMode;
  // DEVICE: the line device behind the COM port (empty: the port's tty), or the virtual
  // modem's fronts separated by commas (four with IPv6 addresses fit). First read only.
  char device[384];
  // The fronts that DEVICE: names, in its order; empty when it names a tty.
  std::vector<FrontSetting> fronts;
  // DRIVE: lines, first read only.
  DriveMapping drives[driveCapacity];
  int16_t driveCount;
  // SSHKEY: the SSH line's host key, a file name in the boot directory. First read only.
  char sshKeyFile[13];
  // WEBTLS: the WEB line's TLS certificate and key, file names in the boot directory (both
  // empty: plain HTTP). First read only.
  char webCertFile[13];
  char webKeyFile[13];
  // WEBORIGIN: origins besides its own whose pages may open the WEB line ("https://host[:port]"
  // of a reverse proxy), separated by commas; each line adds its own. First read only.
  char webOrigins[256];
  // NODES: how many callers the host serves at once, each on a node of its own (1: the host
  // is one process with its fronts inside). First read only.
  int16_t nodeCount;

  // Facts of the start-up: where the program started and where the calls start, and the
  // attributes of the operator's screen.
  char bootDirectory[64];
  int16_t bootDrive;
  int16_t startDrive;
  uint8_t textAttr;
  uint8_t frameAttr;
  uint8_t titleAttr;
};

// A failure's reason, travelling back with its result.
constexpr int errorTextBytes = 80;

// Creates (reuse 0) or clears (reuse 1) the tables; 0 ok, 1 with "Not enough free RAM\n" in
// errorText (errorTextBytes).
int prepareTables(Config& config, int reuse, char* errorText);

// Sets the start-up values of the flags, levels and table indexes, as before the first read of
// the configuration file.
void configSetStartupValues(Config& config);
