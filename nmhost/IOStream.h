// Native-messaging frames: a 32-bit little-endian length, then that many bytes
// of UTF-8 JSON.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"

// Largest response body a frame may carry; a longer one is replaced by the
// length FF FF FF FF.
inline constexpr size_t kMaxResponseBytes = 1048576;
// Largest request body accepted: the browsers' own limit for messages to a
// host. A longer frame is skipped without being held.
inline constexpr uint32_t kMaxRequestBytes = 64u << 20;
// Reported when the input ends inside a frame body.
inline constexpr HRESULT kTruncatedFrame = 38;
// Reported for a frame over kMaxRequestBytes once its body has been skipped;
// the stream stays in step, so the loop answers and reads on.
inline constexpr HRESULT kFrameTooLarge = 111;

// A request body as read. It is never zero-filled first: pages are touched only
// as bytes arrive, so a hostile length costs address space, not memory. One
// byte past the body holds a NUL for the parser, which may also write into it.
class FrameBody {
 public:
  char* data() { return bytes_ ? bytes_.get() : empty_; }
  const char* c_str() const { return bytes_ ? bytes_.get() : ""; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    bytes_.reset();
    size_ = 0;
  }

 private:
  friend HRESULT ReadFromNativeMessaging(FrameBody& body, int fd, uint32_t& length);
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  char empty_[1] = {};
};

HRESULT SetTranslationMode();
// At end of input (length 0 or FF FF FF FF, or closed input) hands out an empty
// body with length 0 and returns 0. A frame over kMaxRequestBytes hands out an
// empty body with the announced length and returns kFrameTooLarge.
HRESULT ReadFromNativeMessaging(FrameBody& body, int fd, uint32_t& length);
HRESULT WriteToNativeMessaging(const std::string& response, int fd);
