// One request in, one response out: the loop shared by both host programs.
#pragma once

#include <cjson/cJSON.h>
#include <strings.h>

#include <span>
#include <string>

#include "foundation/Trace.h"
#include "nmhost/IOStream.h"
#include "nmhost/JSONUtility.h"

template <class Agent>
struct DispatchEntry {
  const char* name;
  HRESULT (*wrapper)(UniqueCJSON& response, const cJSON* params, Agent* agent);
};

template <class Agent>
struct HostContext {
  std::span<const DispatchEntry<Agent>> table;
  Agent* agent;
};

// The wrapper's code, or -1 with no response for a name in no row.
template <class Agent>
HRESULT Invoke(const HostContext<Agent>& host, UniqueCJSON& response, const std::string& funcName,
               const cJSON* params) {
  TraceHelper scope(u"Invoke");
  TraceTextA(TRACE_FLAG_INFO, funcName.c_str());
  for (const DispatchEntry<Agent>& row : host.table) {
    if (strcasecmp(row.name, funcName.c_str()) == 0)
      return row.wrapper(response, params, host.agent);
  }
  TraceEvent(TRACE_FLAG_ERROR, "Unknown function");
  return -1;
}

// Long strings of the request are used where they lie, so the frame is held
// once, by the parameters that point into it, until the command has run.
template <class Agent>
HRESULT ParseAndRespondRequest(const HostContext<Agent>& host, FrameBody& request,
                               std::string& responseText) {
  TraceHelper scope(u"ParseAndRespondRequest");
  TraceTextA(TRACE_FLAG_INFO, request.c_str());
  std::optional<std::string> funcName, randomId;
  UniqueCJSON params, response;
  HRESULT hr = ParseRequestMsgToJSONInPlace(&funcName, &params, request.data(), &randomId);
  TraceInt(TRACE_FLAG_INFO, hr);
  if (hr == 0) {
    hr = Invoke(host, response, *funcName, params.get());
    TraceInt(TRACE_FLAG_INFO, hr);
  }
  params.reset();
  request.clear();
  ConvertJSONToResponseMsg(funcName, randomId, std::move(response), responseText);
  return 0;
}

// 0 when the input ends cleanly, else the failed read's or write's code.
template <class Agent>
HRESULT MsgHandleProc(const HostContext<Agent>& host, int inFd, int outFd) {
  const char* fn = "MsgHandleProc";
  for (;;) {
    FrameBody request;
    std::string response;
    uint32_t length = 0;
    HRESULT hr = ReadFromNativeMessaging(request, inFd, length);
    if (hr == kFrameTooLarge) {
      // Refused unread: the fixed error envelope, and the loop goes on.
      ConvertJSONToResponseMsg(std::nullopt, std::nullopt, nullptr, response);
      hr = WriteToNativeMessaging(response, outFd);
      if (hr != 0) {
        TraceFailedA("OrvanaHost", __LINE__, fn, "WriteToNativeMessaging", hr,
                     "VENK_OK != nResult");
        return hr;
      }
      continue;
    }
    if (hr != 0) {
      TraceFailedA("OrvanaHost", __LINE__, fn, "ReadFromNativeMessaging", hr, "VENK_OK != nResult");
      return hr;
    }
    TraceOkA("OrvanaHost", __LINE__, fn, "ReadFromNativeMessaging");
    TraceTextA(TRACE_FLAG_INFO, request.c_str());
    if (length == 0) {
      TraceEvent(TRACE_FLAG_INFO, "End of input");
      return 0;
    }
    ParseAndRespondRequest(host, request, response);
    TraceTextA(TRACE_FLAG_INFO, response.c_str());
    hr = WriteToNativeMessaging(response, outFd);
    if (hr != 0) {
      TraceFailedA("OrvanaHost", __LINE__, fn, "WriteToNativeMessaging", hr, "VENK_OK != nResult");
      return hr;
    }
  }
}
