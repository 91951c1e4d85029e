#include "config/settings.h"

#include <cstdio>
#include <cstring>

namespace {

// The record at index of a table, nullptr when the table has no such record. The tables are fixed
// arrays, so every record of their capacity exists; the check keeps the failure path for a table
// of a different make.
template <typename Record, int capacity>
Record* tableRecord(Record (&table)[capacity], int index) {
  return index >= 0 && index < capacity ? &table[index] : nullptr;
}

}  // namespace

int prepareTables(Config& config, int reuse, char* errorText) {
  bool failed = false;

  // A failure in one table stops that table only.
  for (int i = 0; i < accessPathCapacity; ++i) {
    AccessPath* entry = tableRecord(config.accessPaths, i);
    if (!entry) {
      failed = true;
      break;
    }
    std::memset(entry->path, 0, sizeof entry->path);
    entry->level = -1;
  }

  for (int i = 0; i < accountCapacity; ++i) {
    UserAccount* account = tableRecord(config.accounts, i);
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
    ExternalProtocol* external = tableRecord(config.externals, i);
    if (!external) {
      failed = true;
      break;
    }
    std::memset(external->name, 0, sizeof external->name);
    std::memset(external->uploadBatch, 0, sizeof external->uploadBatch);
    std::memset(external->downloadBatch, 0, sizeof external->downloadBatch);
  }

  if (failed) {
    std::snprintf(errorText, errorTextBytes, "%s", "Not enough free RAM\n");
    return 1;
  }
  return 0;
}

void configSetStartupValues(Config& config) {
  config.isdnMode = 0;
  config.baudLocked = 0;
  config.carrierWatch = 0;
  config.eventDefined = 0;
  config.viewLevel = 0;
  config.uploadLevel = 0;
  config.hangupDefined = 0;
  config.userCount = 0;
  config.logEnabled = 0;
  config.chatMode = 1;
  config.defaultAccessLevel = -1;
  config.lastExternal = -1;
  config.lastAccessPath = -1;
  config.chdirLevel = 11;
  config.bootLevel = 11;
  config.overwriteLevel = 11;
  config.sysopLevel = 11;
  config.shellLevel = 11;
  std::snprintf(config.sshKeyFile, sizeof config.sshKeyFile, "%s", sshKeyDefaultName);
  config.nodeCount = 1;
}
