// A host program started with pipes on its standard input and output, spoken
// to in native-messaging frames.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace venk {

class HostPipe {
 public:
  // Starts `program` with `args` (not including argv[0]).
  HostPipe(const std::string& program, const std::vector<std::string>& args = {});
  ~HostPipe();
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes raw bytes to the host's input.
  bool WriteRaw(const std::string& bytes);
  // Writes one frame: the length, little-endian, then the body.
  bool Send(const std::string& body);
  // Reads one frame; nothing when the output ends first. `rawLength` receives
  // the length field as read.
  std::optional<std::string> Receive(uint32_t* rawLength = nullptr);
  // Everything left on the host's output until it closes.
  std::string ReadRest();
  void CloseInput();
  // Waits for the host and returns its exit code (-1 when it did not exit normally).
  int Wait();
  // The host's peak resident memory in KiB, known once Wait() has returned.
  long maxRssKb() const { return maxRssKb_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // our end of the host's standard input
  int out_ = -1;  // our end of the host's standard output
  int status_ = -1;
  long maxRssKb_ = 0;
};

std::string Frame(const std::string& body);

}  // namespace venk
