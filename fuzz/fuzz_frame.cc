// The frame reader over arbitrary input: every frame it hands out lies inside
// the input, a frame over the size limit is skipped whole and never handed
// out, and the reader always ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nmhost/IOStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("frame", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  lseek(fd, 0, SEEK_SET);
  size_t consumed = 0;
  for (;;) {
    FrameBody body;
    uint32_t length = 0;
    HRESULT hr = ReadFromNativeMessaging(body, fd, length);
    if (hr == kFrameTooLarge) {
      // Skipped whole: nothing held, and the stream is still in step.
      if (!body.empty() || length <= kMaxRequestBytes) abort();
      consumed += 4 + size_t{length};
      if (consumed > size) abort();
      continue;
    }
    if (hr != 0 || length == 0) {
      if (!body.empty()) abort();  // no body on failure or end of input
      break;
    }
    if (body.size() != length) abort();
    consumed += 4 + length;
    if (consumed > size) abort();  // a body made of bytes that were never sent
    if (std::memcmp(data + consumed - length, body.c_str(), length) != 0) abort();
    if (body.c_str()[length] != 0) abort();  // the parser's terminator
  }
  close(fd);
  return 0;
}
