// The one global record of configuration values and run-time state, and its three tables.
#pragma once
#include <cstdint>

struct SerialPort;

constexpr int accountCapacity = 25;
constexpr int accessPathCapacity = 25;
constexpr int externalCapacity = 6;
constexpr int scratchLineCount = 20;
constexpr int scratchLineBytes = 85;
constexpr int driveCapacity = 26;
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

struct HostSettings {
  // Configuration fields.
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
  int16_t chatMode;
  int16_t shellLevel;
  int16_t eventHour;
  int16_t eventMinute;
  int16_t eventDefined;
  char startDirectory[64];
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
  // DRIVE: lines, first read only.
  DriveMapping drives[driveCapacity];
  int16_t driveCount;
  // SSHKEY: the SSH line's host key, a file name in the boot directory. First read only.
  char sshKeyFile[13];
  // WEBTLS: the WEB line's TLS certificate and key, file names in the boot directory (both
  // empty: plain HTTP). First read only.
  char webCertFile[13];
  char webKeyFile[13];

  // Run-time fields.
  SerialPort* port;
  char errorText[80];
  char bootDirectory[64];
  int16_t bootDrive;
  char currentDirectory[64];
  int16_t currentDrive;
  int16_t startDrive;
  char response[256];
  char lines[scratchLineCount][scratchLineBytes];
  int16_t localLogon;
  int16_t expertMode;
  int16_t currentUser;
  int32_t connectSpeed;
  int16_t carrierPresent;
  int16_t markHour;
  int16_t markMinute;
  uint8_t textAttr;
  uint8_t frameAttr;
  uint8_t titleAttr;

  // Flags shared by start-up, the waiting loop and the call loop.
  int16_t failureFlag;  // a fatal condition; errorText holds the message
  int16_t stopFlag;     // the waiting loop ends
};

// The one instance for the whole run.
extern HostSettings settings;

// Creates (reuse 0) or clears (reuse 1) the tables; 0 ok, 1 with "Not enough free RAM\n" in errorText.
int prepareTables(int reuse);

// The security level of the caller logged on; 0 (the lowest) while no account is current.
int16_t callerSecurityLevel();

// Sets the start-up values of the flags, levels and table indexes, as before the first read of
// the configuration file.
void settingsSetStartupValues();
