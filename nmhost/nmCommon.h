// Commands both hosts answer without an agent, and the wrapper helpers.
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "nmhost/JSONUtility.h"

inline constexpr char kSigningHostVersion[] = "3.4.0.4";
inline constexpr char kEnrollmentHostVersion[] = "3.2.0.2";

void nmCheckHost(UniqueCJSON& response, const cJSON* params);

// The steps every command wrapper takes, in order: each returns false once a
// step has failed, so a wrapper chains them with && and then always answers.
// The first failure decides the errorcode.
class CommandWrapper {
 public:
  CommandWrapper(const char16_t* wrapperName, const cJSON* params);

  bool CheckArray(HRESULT failureCode);
  bool CheckAgent(const void* agent, HRESULT failureCode);
  bool CheckCount(int expected, HRESULT failureCode);
  // Reads a string argument and converts it to UTF-16.
  bool ReadString(int index, const char16_t* readStep, const char16_t* convertStep,
                  std::u16string& out);
  // Reads a string argument as the UTF-8 the request holds, without a copy:
  // `out` lives as long as the parameters.
  bool ReadText(int index, const char16_t* readStep, const char*& out);
  bool ReadBool(int index, const char16_t* readStep, bool& out);
  bool ReadInt(int index, const char16_t* readStep, int32_t& out);
  // An agent result; only a negative one is a failure.
  bool Call(HRESULT hr, const char16_t* step);
  bool ToUtf8(const std::u16string& text, const char16_t* step, std::string& out);

  HRESULT errorcode() const { return m_errorcode; }
  // Replaces the errorcode a failed step decided (a command whose outcome
  // table maps one failure to another code).
  void OverrideErrorcode(HRESULT code) { m_errorcode = code; }
  // Builds the response: the value only when every step succeeded.
  void Respond(UniqueCJSON& response, const char* canonicalName, int valueKind,
               const void* value) const;

 private:
  bool Fail(const char16_t* step, const char16_t* reason, HRESULT traced, HRESULT reported);

  const char16_t* m_name;
  const cJSON* m_params;
  HRESULT m_errorcode = 0;
};
// "GetVersion" / "VENK_GetVersion": exactly zero arguments.
void nmGetVersionText(UniqueCJSON& response, const cJSON* params, const char16_t* wrapperName,
                      const char* canonicalName, const char* version);
