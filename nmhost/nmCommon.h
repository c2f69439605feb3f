// Commands both hosts answer without an agent, and the wrapper helpers.
#pragma once

#include <cjson/cJSON.h>

#include "nmhost/JSONUtility.h"

inline constexpr char kSigningHostVersion[] = "3.4.0.4";
inline constexpr char kEnrollmentHostVersion[] = "3.2.0.2";

void nmCheckHost(UniqueCJSON& response, const cJSON* params);
// "GetVersion" / "VENK_GetVersion": exactly zero arguments.
void nmGetVersionText(UniqueCJSON& response, const cJSON* params, const char16_t* wrapperName,
                      const char* canonicalName, const char* version);
