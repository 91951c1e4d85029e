/*
 * Gives a test a directory of its own under /tmp as the DOS file layer's drive, reaches its files
 * through hostPath, and deletes the tree at the end.
 */
#include "support/temp_drive.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dosfs.h"

TempDrive::TempDrive(const char* tag) {
  std::string pattern = std::string("/tmp/") + tag + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  // Set before dosInit, so the directory is removed even when that fails.
  path_ = pattern;
  ok_ = dosInit(path_.c_str()) == 0;
}

TempDrive::~TempDrive() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempDrive::write(const std::string& name, const std::string& text) const {
  std::ofstream(hostPath(name), std::ios::binary) << text;
}

std::string TempDrive::read(const std::string& name) const {
  // A missing file reads as ""; exists tells it from an empty one.
  std::ifstream in(hostPath(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDrive::exists(const std::string& name) const { return std::filesystem::exists(hostPath(name)); }
