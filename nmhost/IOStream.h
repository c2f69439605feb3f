// Native-messaging frames: a 32-bit little-endian length, then that many bytes
// of UTF-8 JSON.
#pragma once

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

HRESULT SetTranslationMode();
// At end of input (length 0 or FF FF FF FF, or closed input) hands out an empty
// body with length 0 and returns 0. A frame over kMaxRequestBytes hands out an
// empty body with the announced length and returns kFrameTooLarge.
HRESULT ReadFromNativeMessaging(std::string& body, int fd, uint32_t& length);
HRESULT WriteToNativeMessaging(const std::string& response, int fd);
