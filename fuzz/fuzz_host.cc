// Both hosts' loops end to end over arbitrary requests, one a line of the
// input, each sent as a frame: read, envelope, dispatch, command wrappers with
// a real agent on an empty throw-away state, answer. Every request gets one
// answer, and every answer is a frame of valid UTF-8 JSON naming a function,
// with "result" false whenever "errorcode" is not 0.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/WellFormed.h"
#include "nmhost/nmCryptoAgent.h"
#include "nmhost/nmMessageSigning.h"
#include "platform/kernel.h"
#include "resources/Resources.h"
#include "tests/support/TempState.h"
#include "tools/HostPipe.h"

namespace {

struct Hosts {
  venk::test::TempState state;
  orvana::CCryptoAgent signing;
  daviro::CCryptoAgent enrollment;
};
std::unique_ptr<Hosts> g_hosts;  // its state folder goes at exit

int MemoryFile(const std::string& bytes) {
  int fd = memfd_create("host", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    abort();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t got; (got = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, size_t(got));
  return out;
}

void CheckAnswer(const std::string& body) {
  if (!WellFormedUtf8(body)) abort();
  UniqueCJSON answer(cJSON_Parse(body.c_str()));
  if (!answer || !cJSON_IsObject(answer.get())) abort();
  const cJSON* function = cJSON_GetObjectItemCaseSensitive(answer.get(), "function");
  const cJSON* errorcode = cJSON_GetObjectItemCaseSensitive(answer.get(), "errorcode");
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(answer.get(), "result");
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(answer.get(), "randomId");
  if (!cJSON_IsString(function) || !cJSON_IsNumber(errorcode)) abort();
  if (errorcode->valuedouble != 0 && !cJSON_IsFalse(result)) abort();
  if (id && !cJSON_IsString(id)) abort();
}

template <class Agent>
void Serve(std::span<const DispatchEntry<Agent>> table, Agent* agent, const std::string& input,
           size_t requests) {
  int in = MemoryFile(input), out = MemoryFile("");
  HostContext<Agent> host{table, agent};
  HRESULT hr = MsgHandleProc(host, in, out);
  std::string answers = ReadAll(out);
  close(in);
  close(out);
  size_t count = 0;
  for (size_t at = 0; at < answers.size(); ++count) {
    if (answers.size() - at < 4) abort();
    const auto* p = reinterpret_cast<const uint8_t*>(answers.data() + at);
    uint32_t n = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    at += 4;
    if (n == 0xFFFFFFFFu) {
      // Too long to send: the loop must have stopped right there.
      if (at != answers.size() || hr != -1) abort();
      return;
    }
    if (n > kMaxResponseBytes || answers.size() - at < n) abort();
    CheckAnswer(answers.substr(at, n));
    at += n;
  }
  if (hr != 0 || count != requests) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  venk::res::RegisterOrvanaHostResources();
  g_hosts = std::make_unique<Hosts>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input, text(reinterpret_cast<const char*>(data), size);
  size_t requests = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // An empty line would be the end-of-input frame.
    if (end > start) {
      input += venk::Frame(text.substr(start, end - start));
      ++requests;
    }
    start = end + 1;
  }
  Serve(SigningDispatchTable(), &g_hosts->signing, input, requests);
  Serve(EnrollmentDispatchTable(), &g_hosts->enrollment, input, requests);
  return 0;
}
