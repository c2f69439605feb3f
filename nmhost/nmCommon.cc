/*
 * Supplies the request plumbing both hosts share. CommandWrapper runs a command's argument checks,
 * argument reads and agent call as a chain of bool steps, traces each step, and keeps the code of
 * the failing step in m_errorcode. Respond then builds the reply from that code and attaches the
 * value only while the code is still 0. nmCheckHost and nmGetVersionText answer without using any
 * agent.
 */
#include "nmhost/nmCommon.h"

#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "OrvanaHost"

// The parameters are ignored, so the reply is always errorcode 0 with the integer value 0.
void nmCheckHost(UniqueCJSON& response, const cJSON*) {
  TraceHelper scope(u"nmCheckHost");
  const int32_t zero = 0;
  ConstructResponseJSON(response, "CheckHost", 0, kValueInt, &zero);
}

void nmGetVersionText(UniqueCJSON& response, const cJSON* params, const char16_t* wrapperName,
                      const char* canonicalName, const char* version) {
  TraceHelper scope(wrapperName);
  CommandWrapper w(wrapperName, params);
  // CheckCount runs only when params is present. A request that carries any argument gets
  // E_INVALIDARG and no version string.
  if (w.CheckArray(E_INVALIDARG)) w.CheckCount(0, E_INVALIDARG);
  w.Respond(response, canonicalName, kValueString, version);
}

// Only the pointers are kept, so the name and the parameters must outlive the wrapper.
CommandWrapper::CommandWrapper(const char16_t* wrapperName, const cJSON* params)
    : m_name(wrapperName), m_params(params) {}

// The traced code goes to the log, and the reported code becomes the reply's errorcode. Returning
// false stops the caller's && chain at this step.
bool CommandWrapper::Fail(const char16_t* step, const char16_t* reason, HRESULT traced,
                          HRESULT reported) {
  TraceFailure(u"" VENK_TRACE_UNIT, __LINE__, m_name, step, reason, traced);
  m_errorcode = reported;
  return false;
}

bool CommandWrapper::CheckArray(HRESULT failureCode) {
  if (m_params) return true;
  return Fail(u"Check parameter(pArgs)", u"NULL == pJSONArgs", E_INVALIDARG, failureCode);
}

bool CommandWrapper::CheckAgent(const void* agent, HRESULT failureCode) {
  if (agent) return true;
  return Fail(u"Check parameter(pobjCryptoAgent)", u"NULL == pobjCryptoAgent", E_INVALIDARG,
              failureCode);
}

// For expected 3 the reason reads "3 != nArgsCount". Widening each char to char16_t is exact here
// because the text is ASCII digits and letters.
bool CommandWrapper::CheckCount(int expected, HRESULT failureCode) {
  if (JSONArgsCount(m_params) == expected) return true;
  const std::string reason = std::to_string(expected) + " != nArgsCount";
  const std::u16string wide(reason.begin(), reason.end());
  return Fail(u"Check parameter(Args count)", wide.c_str(), E_INVALIDARG, failureCode);
}

bool CommandWrapper::ReadString(int index, const char16_t* readStep, const char16_t* convertStep,
                                std::u16string& out) {
  std::string utf8;
  // The log gets the code mapped through ResultFromCode, while the reply carries the helper's raw
  // code.
  if (HRESULT hr = ConverJSONArrayItemtoNULLEndString(index, m_params, utf8))
    return Fail(readStep, u"VENK_OK != nResult", ResultFromCode(hr), hr);
  TraceStep(m_name, readStep);
  TraceTextA(TRACE_FLAG_INFO, utf8.c_str());
  int32_t units = 0;
  if (HRESULT hr = UTF8ToUTF16(utf8.c_str(), out, units); FAILED(hr))
    return Fail(convertStep, u"FAILED(hResult)", hr, hr);
  TraceStep(m_name, convertStep);
  TraceTextW(TRACE_FLAG_INFO, out.c_str());
  return true;
}

bool CommandWrapper::ReadText(int index, const char16_t* readStep, const char*& out) {
  if (HRESULT hr = JSONArrayItemText(index, m_params, out))
    return Fail(readStep, u"VENK_OK != nResult", ResultFromCode(hr), hr);
  TraceStep(m_name, readStep);
  TraceTextA(TRACE_FLAG_INFO, out);
  return true;
}

bool CommandWrapper::ReadBool(int index, const char16_t* readStep, bool& out) {
  if (HRESULT hr = ConverJSONArrayItemtobool(index, m_params, out))
    return Fail(readStep, u"VENK_OK != nResult", ResultFromCode(hr), hr);
  TraceStep(m_name, readStep);
  TraceInt(TRACE_FLAG_INFO, out ? 1 : 0);
  return true;
}

bool CommandWrapper::ReadInt(int index, const char16_t* readStep, int32_t& out) {
  if (HRESULT hr = ConverJSONArrayItemtoint(index, m_params, out))
    return Fail(readStep, u"VENK_OK != nResult", ResultFromCode(hr), hr);
  TraceStep(m_name, readStep);
  TraceInt(TRACE_FLAG_INFO, out);
  return true;
}

// FAILED tests for a negative value, so a positive result such as 1 still counts as success.
bool CommandWrapper::Call(HRESULT hr, const char16_t* step) {
  if (FAILED(hr)) return Fail(step, u"FAILED(hResult)", hr, hr);
  TraceStep(m_name, step);
  return true;
}

bool CommandWrapper::ToUtf8(const std::u16string& text, const char16_t* step, std::string& out) {
  int32_t len = 0;
  if (HRESULT hr = UTF16ToUTF8(text.c_str(), out, len); FAILED(hr))
    return Fail(step, u"FAILED(hResult)", hr, hr);
  TraceStep(m_name, step);
  TraceTextA(TRACE_FLAG_INFO, out.c_str());
  return true;
}

// With errorcode 0 the value is passed through. Any other code sends nullptr, so a failed command
// answers with its errorcode and no value.
void CommandWrapper::Respond(UniqueCJSON& response, const char* canonicalName, int valueKind,
                             const void* value) const {
  ConstructResponseJSON(response, canonicalName, m_errorcode, valueKind,
                        m_errorcode == 0 ? value : nullptr);
}
