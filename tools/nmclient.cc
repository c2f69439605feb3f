// nmclient HOST [ARGS...]: sends each line of standard input to the host as one
// frame and prints each answer body on its own line; exits with the host's code.
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/HostPipe.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nmclient HOST-PROGRAM [ARGS...] < requests.jsonl\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  venk::HostPipe host(argv[1], args);
  if (!host.started()) {
    std::fprintf(stderr, "nmclient: cannot start %s\n", argv[1]);
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!host.Send(line)) break;
    uint32_t length = 0;
    auto answer = host.Receive(&length);
    if (!answer) break;
    if (length == 0xFFFFFFFFu) {
      std::cout << "<response too long>" << std::endl;
      break;
    }
    std::cout << *answer << std::endl;
  }
  host.CloseInput();
  return host.Wait();
}
