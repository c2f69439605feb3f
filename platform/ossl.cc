/*
 * Turns the thread's queued OpenSSL errors into one Windows error code, emptying the queue.
 */
#include "platform/ossl.h"

#include <openssl/err.h>

DWORD WinErrorFromOpenssl(DWORD fallback) {
  bool outOfMemory = false;
  while (unsigned long e = ERR_get_error()) {
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) outOfMemory = true;
  }
  return outOfMemory ? static_cast<DWORD>(0x8009000E) : fallback;
}
