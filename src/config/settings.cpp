#include "config/settings.h"

#include <cstdio>
#include <cstring>

HostSettings settings;

namespace {

// The record at index of a table, nullptr when the table has no such record. The tables are fixed
// arrays, so every record of their capacity exists; the check keeps the failure path for a table
// of a different make.
template <typename Record, int capacity>
Record* tableRecord(Record (&table)[capacity], int index) {
  return index >= 0 && index < capacity ? &table[index] : nullptr;
}

}  // namespace

int prepareTables(int reuse) {
  bool failed = false;

  // A failure in one table stops that table only.
  for (int i = 0; i < accessPathCapacity; ++i) {
    AccessPath* entry = tableRecord(settings.accessPaths, i);
    if (!entry) {
      failed = true;
      break;
    }
    std::memset(entry->path, 0, sizeof entry->path);
    entry->level = -1;
  }

  for (int i = 0; i < accountCapacity; ++i) {
    UserAccount* account = tableRecord(settings.accounts, i);
    if (!account) {
      failed = true;
      break;
    }
    std::memset(account->firstName, 0, sizeof account->firstName);
    std::memset(account->lastName, 0, sizeof account->lastName);
    std::memset(account->password, 0, sizeof account->password);
    std::memset(account->mailName, 0, sizeof account->mailName);
    account->securityLevel = -1;
  }

  // A reload keeps the external protocols of the first read.
  for (int i = 0; !reuse && i < externalCapacity; ++i) {
    ExternalProtocol* external = tableRecord(settings.externals, i);
    if (!external) {
      failed = true;
      break;
    }
    std::memset(external->name, 0, sizeof external->name);
    std::memset(external->uploadBatch, 0, sizeof external->uploadBatch);
    std::memset(external->downloadBatch, 0, sizeof external->downloadBatch);
  }

  if (failed) {
    std::snprintf(settings.errorText, sizeof settings.errorText, "%s", "Not enough free RAM\n");
    return 1;
  }
  return 0;
}

void settingsSetStartupValues() {
  settings.isdnMode = 0;
  settings.baudLocked = 0;
  settings.expertMode = 0;
  settings.carrierWatch = 0;
  settings.carrierPresent = 0;
  settings.eventDefined = 0;
  settings.viewLevel = 0;
  settings.uploadLevel = 0;
  settings.hangupDefined = 0;
  settings.userCount = 0;
  settings.logEnabled = 0;
  settings.chatMode = 1;
  settings.defaultAccessLevel = -1;
  settings.lastExternal = -1;
  settings.lastAccessPath = -1;
  settings.chdirLevel = 11;
  settings.bootLevel = 11;
  settings.overwriteLevel = 11;
  settings.sysopLevel = 11;
  settings.shellLevel = 11;
  std::snprintf(settings.sshKeyFile, sizeof settings.sshKeyFile, "%s", sshKeyDefaultName);
}

int16_t callerSecurityLevel() {
  if (settings.currentUser < 0 || settings.currentUser >= accountCapacity) return 0;
  return settings.accounts[settings.currentUser].securityLevel;
}
