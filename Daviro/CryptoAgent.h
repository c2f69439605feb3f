// The enrollment kit's agent: one per host process or plug-in object.
#pragma once

#include "platform/types.h"

namespace daviro {

class CCryptoAgent {
 public:
  CCryptoAgent() = default;
  CCryptoAgent(const CCryptoAgent&) = delete;
  CCryptoAgent& operator=(const CCryptoAgent&) = delete;

  HRESULT m_hrLastError = 0;
};

}  // namespace daviro
