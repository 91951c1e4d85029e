// A temporary host directory as drive C: (the boot directory) for tests that touch files;
// removed with the object.
#pragma once
#include <string>

class TempDrive {
 public:
  explicit TempDrive(const char* tag = "corvella");
  ~TempDrive();
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  bool ok() const { return ok_; }  // made and mapped as C:
  const std::string& path() const { return path_; }
  std::string hostPath(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
  bool ok_ = false;
};
