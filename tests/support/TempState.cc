/*
 * Creates a unique temporary root with user, machine and system folders and points the three
 * VENK_* variables at them. It keeps any earlier values so that the destructor can restore or
 * unset each variable before deleting the tree.
 */
#include "tests/support/TempState.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace venk::test {
namespace {
const char* const kVars[3] = {"VENK_USER_HOME", "VENK_MACHINE_HOME", "VENK_SYSTEM_DIR"};
}

TempState::TempState() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "venk-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so tmpl ends up holding the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  const std::string dirs[3] = {userHome(), machineHome(), systemDir()};
  for (int i = 0; i < 3; ++i) {
    // An earlier value is saved so the destructor restores it rather than unsetting the variable.
    if (const char* old = getenv(kVars[i])) {
      had_[i] = true;
      saved_[i] = old;
    }
    std::filesystem::create_directories(dirs[i]);
    setenv(kVars[i], dirs[i].c_str(), 1);
  }
}

TempState::~TempState() {
  for (int i = 0; i < 3; ++i) {
    if (had_[i])
      setenv(kVars[i], saved_[i].c_str(), 1);
    else
      unsetenv(kVars[i]);
  }
  // This uses the error_code overload so that a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace venk::test
