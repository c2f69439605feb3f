// Test side of the simulated SKF vendor library: a throw-away system folder
// holding builds of it, the answers they give and the calls they received.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TempState.h"

namespace venk::test {

class SkfSim {
 public:
  SkfSim() {
    setenv("VENK_SKFSIM_CONFIG", ConfigPath().c_str(), 1);
    Configure("");
  }
  ~SkfSim() { unsetenv("VENK_SKFSIM_CONFIG"); }
  SkfSim(const SkfSim&) = delete;
  SkfSim& operator=(const SkfSim&) = delete;

  // A build of the simulator ("full", or "without_<export>").
  static std::string Build(const std::string& variant = "full") {
    return std::string(SKFSIM_DIR) + "/libskfsim_" + variant + ".so";
  }
  // Places a build where the loader looks for the key type; returns its path.
  std::string Install(const std::string& keyType, const std::string& variant = "full") {
    std::string path = state_.systemDir() + "/VENK_" + keyType + "_GMAPI.so";
    std::filesystem::copy_file(Build(variant), path);
    return path;
  }
  // Lines of the simulator's configuration (see skfsim.cc); replaces them.
  void Configure(const std::string& lines) {
    std::ofstream(ConfigPath()) << "log " << LogPath() << "\n" << lines;
  }
  void AddConfig(const std::string& lines) { std::ofstream(ConfigPath(), std::ios::app) << lines; }
  // The SKF calls so far, "; "-separated. The library's own "unload" line is
  // left out: the loader may keep a library after its last handle is closed
  // (tests check LoadedLibraryHandles instead).
  std::string Calls() const {
    std::ifstream in(LogPath());
    std::string line, calls;
    while (std::getline(in, line))
      if (line != "unload") calls += (calls.empty() ? "" : "; ") + line;
    return calls;
  }
  const TempState& state() const { return state_; }

 private:
  std::string ConfigPath() const { return state_.root() + "/skfsim.conf"; }
  std::string LogPath() const { return state_.root() + "/skfsim.log"; }
  TempState state_;
};

}  // namespace venk::test
