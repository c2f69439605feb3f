#include "nmhost/JSONUtility.h"

#include <cstring>

#include "foundation/Trace.h"
#include "platform/kernel.h"

#define VENK_TRACE_UNIT "JSONUtility"

namespace {

// Walks the element list whatever the value's type: only arrays and objects
// have elements.
const cJSON* ElementAt(const cJSON* array, int index) {
  const cJSON* item = array->child;
  for (int i = 0; item && i < index; ++i) item = item->next;
  return item;
}

HRESULT CheckIndex(const char* fn, const cJSON* array, int index) {
  if (!array || index < 0) {
    VENK_TRACE_FAILED_A(fn, "Check parameter", ERROR_INVALID_PARAMETER,
                        "(NULL == pJSONArray || nIndex < 0)");
    return ERROR_INVALID_PARAMETER;
  }
  int count = JSONArgsCount(array);
  if (count == 0 || count <= index) {
    VENK_TRACE_FAILED_A(fn, "cJSON_GetArraySize", ERROR_INVALID_PARAMETER,
                        "(0 == nCount || nCount <= nIndex)");
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

// The element at index, unwrapped from {"param": value}. An object without
// "param" has nothing to convert and counts as the wrong type.
HRESULT ItemAt(const char* fn, const cJSON* array, int index, const cJSON*& item) {
  if (HRESULT hr = CheckIndex(fn, array, index)) return hr;
  item = ElementAt(array, index);
  if (!item) {
    VENK_TRACE_FAILED_A(fn, "cJSON_GetArrayItem", NTE_INTERNAL_ERROR, "NULL == pJSONItem");
    return NTE_INTERNAL_ERROR;
  }
  if (cJSON_IsObject(item)) {
    item = cJSON_GetObjectItem(item, "param");
    if (!item) {
      VENK_TRACE_FAILED_A(fn, "cJSON_GetObjectItem(param)", kJsonWrongType, "NULL == pJSONItem");
      return kJsonWrongType;
    }
  }
  return 0;
}

void AppendJsonEscaped(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// Request texts echoed into an answer: each ill-formed UTF-8 sequence becomes
// U+FFFD, so the answer stays text a browser accepts.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    bool ok = false;
    size_t used = DecodeUtf8(s + i, text.size() - i, cp, ok);
    if (ok)
      out.append(text, i, used);
    else
      out += "\xEF\xBF\xBD";
    i += used;
  }
  return out;
}

}  // namespace

int JSONArgsCount(const cJSON* array) {
  int n = 0;
  for (const cJSON* item = array ? array->child : nullptr; item; item = item->next) ++n;
  return n;
}

HRESULT ParseRequestMsgToJSON(std::optional<std::string>* funcName, UniqueCJSON* params,
                              const char* requestText, std::optional<std::string>* randomId) {
  TraceHelperA scope("ParseRequestMsgToJSON");
  const char* fn = "ParseRequestMsgToJSON";
  if (!requestText || !*requestText) {
    VENK_TRACE_FAILED_A(fn, "Check parameter", ERROR_INVALID_PARAMETER,
                        "(NULL == pszUTF8RequestMsg || 0 == strlen(pszUTF8RequestMsg))");
    return ERROR_INVALID_PARAMETER;
  }
  UniqueCJSON root(cJSON_Parse(requestText));
  if (!root) {
    VENK_TRACE_FAILED_A(fn, "cJSON_Parse", kJsonParseFailed, "NULL == pJsonRoot");
    return kJsonParseFailed;
  }
  // Member lookup ignores case; the first match wins.
  const cJSON* function = cJSON_GetObjectItem(root.get(), "function");
  if (!function) {
    VENK_TRACE_FAILED_A(fn, "cJSON_GetObjectItem(function)", kJsonParseFailed, "NULL == pFunction");
    return kJsonParseFailed;
  }
  const char* name = cJSON_GetStringValue(function);
  if (!name) {
    VENK_TRACE_FAILED_A(fn, "cJSON_GetStringValue(function)", kJsonParseFailed,
                        "NULL == pszUTF8FuncName");
    return kJsonParseFailed;
  }
  cJSON* paramsItem = cJSON_GetObjectItem(root.get(), "params");
  if (!paramsItem) {
    VENK_TRACE_FAILED_A(fn, "cJSON_GetObjectItem(params)", kJsonParseFailed,
                        "NULL == pParamsArray");
    return kJsonParseFailed;
  }
  if (const cJSON* id = cJSON_GetObjectItem(root.get(), "randomId")) {
    const char* idText = cJSON_GetStringValue(id);
    if (!idText) {
      VENK_TRACE_FAILED_A(fn, "cJSON_GetStringValue(randomId)", kJsonParseFailed,
                          "NULL == pszUTF8RandomId");
      return kJsonParseFailed;
    }
    if (randomId) *randomId = std::string(idText);
  }
  if (funcName) *funcName = std::string(name);
  // The document is released on return, so "params" is taken out of it rather
  // than copied: a large argument is held once.
  if (params) params->reset(cJSON_DetachItemViaPointer(root.get(), paramsItem));
  VENK_TRACE_OK_A(fn, "ParseRequest");
  return 0;
}

HRESULT ConverJSONArrayItemtoNULLEndString(int index, const cJSON* array, std::string& out) {
  TraceHelperA scope("ConverJSONArrayItemtoNULLEndString");
  const char* fn = "ConverJSONArrayItemtoNULLEndString";
  const cJSON* item = nullptr;
  if (HRESULT hr = ItemAt(fn, array, index, item)) return hr;
  if (!cJSON_IsString(item)) {
    VENK_TRACE_FAILED_A(fn, "Check item type", kJsonWrongType, "cJSON_String != nItemType");
    return kJsonWrongType;
  }
  if (!item->valuestring) {
    VENK_TRACE_FAILED_A(fn, "Check item value", kJsonWrongType, "NULL == pszJSONItem");
    return kJsonWrongType;
  }
  out = item->valuestring;
  return 0;
}

HRESULT ConverJSONArrayItemtobool(int index, const cJSON* array, bool& out) {
  TraceHelperA scope("ConverJSONArrayItemtobool");
  const char* fn = "ConverJSONArrayItemtobool";
  const cJSON* item = nullptr;
  if (HRESULT hr = ItemAt(fn, array, index, item)) return hr;
  if (!cJSON_IsBool(item)) {
    VENK_TRACE_FAILED_A(fn, "Check item type", kJsonWrongType,
                        "(cJSON_True != nItemType && cJSON_False != nItemType)");
    return kJsonWrongType;
  }
  out = cJSON_IsTrue(item);
  return 0;
}

HRESULT ConverJSONArrayItemtoint(int index, const cJSON* array, int32_t& out) {
  TraceHelperA scope("ConverJSONArrayItemtoint");
  const char* fn = "ConverJSONArrayItemtoint";
  const cJSON* item = nullptr;
  if (HRESULT hr = ItemAt(fn, array, index, item)) return hr;
  if (!cJSON_IsNumber(item)) {
    VENK_TRACE_FAILED_A(fn, "Check item type", kJsonWrongType, "(cJSON_Number != nItemType)");
    return kJsonWrongType;
  }
  // The library's integer view of a number: its integer part, saturated.
  out = item->valueint;
  return 0;
}

HRESULT ConstructResponseJSON(UniqueCJSON& response, const char* funcName, HRESULT errorcode,
                              int valueKind, const void* value) {
  TraceHelperA scope("ConstructResponseJSON");
  const char* fn = "ConstructResponseJSON";
  response.reset();
  if (!funcName || !*funcName) {
    VENK_TRACE_FAILED_A(fn, "Check parameter", ERROR_INVALID_PARAMETER,
                        "(NULL == pszFuncName || 0 == strlen(pszFuncName))");
    return ERROR_INVALID_PARAMETER;
  }
  UniqueCJSON object(cJSON_CreateObject());
  if (!object) {
    VENK_TRACE_FAILED_A(fn, "cJSON_CreateObject", kJsonNoObject, "NULL == pResponseJSON");
    return kJsonNoObject;
  }
  bool ok = cJSON_AddStringToObject(object.get(), "function", funcName) &&
            cJSON_AddNumberToObject(object.get(), "errorcode", errorcode);
  if (ok && errorcode != 0) {
    ok = cJSON_AddFalseToObject(object.get(), "result");
  } else if (ok && value) {
    switch (valueKind) {
      case kValueFalse:
      case kValueTrue:
        ok =
            cJSON_AddBoolToObject(object.get(), "result", *static_cast<const uint8_t*>(value) != 0);
        break;
      case kValueNumber:
        ok = cJSON_AddNumberToObject(object.get(), "result", *static_cast<const double*>(value));
        break;
      case kValueString:
        ok = cJSON_AddStringToObject(object.get(), "result", static_cast<const char*>(value));
        break;
      case kValueInt:
        ok = cJSON_AddNumberToObject(object.get(), "result", *static_cast<const int32_t*>(value));
        break;
      default:
        VENK_TRACE_FAILED_A(fn, "Check value type", -1, "invalid nValueType");
        return -1;
    }
  }
  if (!ok) {
    VENK_TRACE_FAILED_A(fn, "cJSON_Add", kJsonNoObject, "NULL == pResponseJSON");
    return kJsonNoObject;
  }
  response = std::move(object);
  return 0;
}

HRESULT ConvertJSONToResponseMsg(const std::optional<std::string>& funcName,
                                 const std::optional<std::string>& randomId, UniqueCJSON response,
                                 std::string& responseText) {
  TraceHelperA scope("ConvertJSONToResponseMsg");
  const char* fn = "ConvertJSONToResponseMsg";
  TraceTextA(TRACE_FLAG_INFO, randomId ? randomId->c_str() : nullptr);
  TraceTextA(TRACE_FLAG_INFO, funcName ? funcName->c_str() : nullptr);
  responseText.clear();
  bool hasId = randomId && !randomId->empty();
  const std::string id = hasId ? ValidUtf8(*randomId) : std::string();
  if (response) {
    if (hasId && !cJSON_AddStringToObject(response.get(), "randomId", id.c_str())) {
      VENK_TRACE_FAILED_A(fn, "cJSON_AddStringToObject(randomId)", -1, "NULL == pRandomId");
      response.reset();
    } else {
      std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(response.get()),
                                                           &cJSON_free);
      if (printed) {
        responseText = printed.get();
        return 0;
      }
      VENK_TRACE_FAILED_A(fn, "cJSON_PrintUnformatted", -1, "NULL == pszResponse");
    }
  }
  // The fixed envelope; name and id are escaped so it stays valid JSON
  // whatever the request carried.
  std::string text = "{\"function\":\"";
  AppendJsonEscaped(text, funcName ? ValidUtf8(*funcName) : std::string());
  text += "\", \"errorcode\":" + std::to_string(NTE_INTERNAL_ERROR) + ", \"result\":false";
  if (hasId) {
    text += ", \"randomId\":\"";
    AppendJsonEscaped(text, id);
    text += "\"";
  }
  text += "}";
  responseText = std::move(text);
  return 0;
}
