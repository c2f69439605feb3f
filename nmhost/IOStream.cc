#include "nmhost/IOStream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "IOStream"

namespace {

constexpr int kPipeBytes = 1 << 20;

ssize_t ReadSome(int fd, void* buf, size_t n) {
  ssize_t got;
  do {
    got = read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Reads and drops n bytes; 0, or the failed read's code.
HRESULT Skip(int fd, uint32_t n) {
  char scratch[64 * 1024];
  for (uint32_t left = n; left > 0;) {
    ssize_t got = ReadSome(fd, scratch, left < sizeof(scratch) ? left : sizeof(scratch));
    if (got <= 0) return got < 0 ? errno : kTruncatedFrame;
    left -= static_cast<uint32_t>(got);
  }
  return 0;
}
}  // namespace

HRESULT SetTranslationMode() {
  TraceHelperA scope("SetTranslationMode");
  // POSIX descriptors never translate line ends: binary mode is the only mode.
  // What does matter is a pipe's size: at the default 64 KiB a frame of a
  // megabyte takes sixteen rounds of one side waking the other. Widened up to
  // what an unprivileged process may ask; not a pipe, or refused: unchanged.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  VENK_TRACE_OK_A("SetTranslationMode", "_setmode(stdin)");
  VENK_TRACE_OK_A("SetTranslationMode", "_setmode(stdout)");
  return 0;
}

HRESULT ReadFromNativeMessaging(FrameBody& body, int fd, uint32_t& length) {
  TraceHelperA scope("ReadFromNativeMessaging");
  body.clear();
  length = 0;
  uint8_t prefix[4] = {};
  size_t have = 0;
  // A short or failed read leaves the missing prefix bytes zero.
  while (have < 4) {
    ssize_t got = ReadSome(fd, prefix + have, 4 - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  uint32_t n = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
               uint32_t(prefix[3]) << 24;
  if (n == 0 || n == 0xFFFFFFFFu) {
    TraceEvent(TRACE_FLAG_INFO, "End of input");
    return 0;
  }
  if (n > kMaxRequestBytes) {
    HRESULT code = Skip(fd, n);
    if (code != 0) {
      VENK_TRACE_FAILED_A("ReadFromNativeMessaging", "ReadFile", code, "nReadSize <= 0");
      return code;
    }
    length = n;
    VENK_TRACE_FAILED_A("ReadFromNativeMessaging", "Check length", kFrameTooLarge,
                        "nInputMsgLen > kMaxRequestBytes");
    return kFrameTooLarge;
  }
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[size_t{n} + 1]);
  if (!bytes) {
    VENK_TRACE_FAILED_A("ReadFromNativeMessaging", "New memory", -1, "!pszInputMsg");
    return -1;
  }
  for (size_t have = 0; have < n;) {
    ssize_t got = ReadSome(fd, bytes.get() + have, n - have);
    if (got <= 0) {
      HRESULT code = got < 0 ? errno : kTruncatedFrame;
      VENK_TRACE_FAILED_A("ReadFromNativeMessaging", "ReadFile", code, "nReadSize <= 0");
      return code;
    }
    have += static_cast<size_t>(got);
  }
  bytes[n] = 0;
  body.bytes_ = std::move(bytes);
  body.size_ = n;
  length = n;
  VENK_TRACE_OK_A("ReadFromNativeMessaging", "ReadFile");
  return 0;
}

HRESULT WriteToNativeMessaging(const std::string& response, int fd) {
  TraceHelperA scope("WriteToNativeMessaging");
  // The text ends at its first NUL, as a C string would.
  size_t n = strnlen(response.c_str(), response.size());
  if (n > kMaxResponseBytes) {
    static const uint8_t kTooLong[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (write(fd, kTooLong, 4) != 4)
      VENK_TRACE_FAILED_A("WriteToNativeMessaging", "WriteFile", -1, "nWriteSize != nWriteBufSize");
    return -1;
  }
  uint8_t prefix[4];
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<uint8_t>((n >> (8 * i)) & 0xFF);
  // One call so the browser gets prefix and body together, and the body is
  // not copied behind a prefix first; a pipe may still take it in parts,
  // which the loop finishes.
  const size_t total = n + 4;
  size_t done = 0;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < 4) parts[count++] = {prefix + done, 4 - done};
    const size_t from = done < 4 ? 0 : done - 4;
    parts[count++] = {const_cast<char*>(response.data()) + from, n - from};
    ssize_t put = writev(fd, parts, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  if (done != total) {
    VENK_TRACE_FAILED_A("WriteToNativeMessaging", "WriteFile", -1, "nWriteSize != nWriteBufSize");
    return -1;
  }
  VENK_TRACE_OK_A("WriteToNativeMessaging", "WriteFile");
  return 0;
}
