// A throw-away state for one test: user, machine and system folders in a fresh
// temporary directory, published through the VENK_* variables and removed after.
#pragma once

#include <string>

namespace venk::test {

class TempState {
 public:
  TempState();
  ~TempState();
  TempState(const TempState&) = delete;
  TempState& operator=(const TempState&) = delete;

  const std::string& root() const { return root_; }
  std::string userHome() const { return root_ + "/user"; }
  std::string machineHome() const { return root_ + "/machine"; }
  std::string systemDir() const { return root_ + "/system"; }

 private:
  std::string root_;
  std::string saved_[3];
  bool had_[3] = {};
};

// Reads a whole file; empty when it does not exist.
std::string ReadFileText(const std::string& path);

}  // namespace venk::test
