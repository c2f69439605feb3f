#include "nmhost/JSONUtility.h"

#include <cstring>
#include <vector>

#include "foundation/Misc.h"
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
  std::string replaced;
  return ReplaceIllFormedUtf8(text, replaced) ? replaced : text;
}

}  // namespace

int JSONArgsCount(const cJSON* array) {
  int n = 0;
  for (const cJSON* item = array ? array->child : nullptr; item; item = item->next) ++n;
  return n;
}

namespace {

// A string literal of the text left where it lies: its content is
// [begin, end), *end is the closing quote, and it is the `ordinal`-th literal.
struct Literal {
  size_t ordinal;
  char* begin;
  char* end;
};

struct Literals {
  std::vector<Literal> inPlace;  // only these are kept: each is long
  size_t count = 0;              // all literals
};

// The string literals up to the first NUL as the parser meets them: outside a
// literal a quote opens one; inside, a backslash takes the next byte with it
// and a quote closes it. An unterminated literal ends the list. Found with
// strchr and memchr, by far the fastest scans the C library has.
Literals FindLiterals(char* text, size_t minimum) {
  Literals literals;
  for (char* p = text; (p = std::strchr(p, '"')) != nullptr;) {
    char* c = p + 1;
    bool escaped = false;
    // Each search starts where the last one ended, so a text full of escapes
    // is still scanned once.
    char* quote = nullptr;
    for (;;) {
      if ((!quote || quote < c) && !(quote = std::strchr(c, '"'))) return literals;
      char* backslash = static_cast<char*>(std::memchr(c, '\\', static_cast<size_t>(quote - c)));
      if (!backslash) {
        c = quote;
        break;
      }
      // The escaped byte comes before the quote or is it: never the NUL.
      escaped = true;
      c = backslash + 2;
    }
    if (!escaped && static_cast<size_t>(c - (p + 1)) >= minimum)
      literals.inPlace.push_back({literals.count, p + 1, c});
    ++literals.count;
    p = c + 1;
  }
  return literals;
}

// Visits the strings of a parsed tree in document order, a member's name
// before its value, handing each item and whether it is the name.
template <typename Visit>
void VisitStrings(cJSON* item, Visit& visit) {
  for (; item; item = item->next) {
    if (item->string) visit(item, true);
    if (cJSON_IsString(item))
      visit(item, false);
    else if (item->child)
      VisitStrings(item->child, visit);
  }
}

}  // namespace

UniqueCJSON ParseJSONInPlace(char* text, size_t minimum) {
  const Literals literals = FindLiterals(text, minimum);
  if (literals.inPlace.empty()) return UniqueCJSON(cJSON_Parse(text));
  // The parser reads a skeleton in which those literals are empty; the tree is
  // then pointed at the text itself.
  std::string skeleton;
  const char* copied = text;
  for (const Literal& l : literals.inPlace) {
    skeleton.append(copied, static_cast<size_t>(l.begin - copied));
    copied = l.end;
  }
  skeleton.append(copied);
  UniqueCJSON root(cJSON_Parse(skeleton.c_str()));
  if (!root) return root;
  // The n-th string of the tree is the n-th literal of the text; strings past
  // the document (trailing text) are never reached. Checked whole before
  // anything is changed.
  size_t ordinal = 0, next = 0;
  bool matches = true;
  auto check = [&](cJSON* item, bool name) {
    const char* value = name ? item->string : item->valuestring;
    if (ordinal >= literals.count) matches = false;
    if (next < literals.inPlace.size() && literals.inPlace[next].ordinal == ordinal) {
      if (value == nullptr || *value != 0) matches = false;
      ++next;
    }
    ++ordinal;
  };
  VisitStrings(root.get(), check);
  if (!matches || next != literals.inPlace.size()) {
    // Only strings past the document may be left over; anything else means
    // the two readings differ, and the library's own is taken.
    if (!matches || literals.inPlace[next].ordinal < ordinal) return UniqueCJSON(cJSON_Parse(text));
  }
  ordinal = next = 0;
  auto point = [&](cJSON* item, bool name) {
    if (next < literals.inPlace.size() && literals.inPlace[next].ordinal == ordinal) {
      const Literal& l = literals.inPlace[next++];
      *l.end = 0;
      if (name) {
        cJSON_free(item->string);
        item->string = l.begin;
        item->type |= cJSON_StringIsConst;
      } else {
        cJSON_free(item->valuestring);
        item->valuestring = l.begin;
        item->type |= cJSON_IsReference;
      }
    }
    ++ordinal;
  };
  VisitStrings(root.get(), point);
  return root;
}

namespace {

HRESULT ReadRequest(std::optional<std::string>* funcName, UniqueCJSON* params,
                    const char* requestText, std::optional<std::string>* randomId,
                    UniqueCJSON (*parse)(const char*, char*), char* mutableText) {
  TraceHelperA scope("ParseRequestMsgToJSON");
  const char* fn = "ParseRequestMsgToJSON";
  if (!requestText || !*requestText) {
    VENK_TRACE_FAILED_A(fn, "Check parameter", ERROR_INVALID_PARAMETER,
                        "(NULL == pszUTF8RequestMsg || 0 == strlen(pszUTF8RequestMsg))");
    return ERROR_INVALID_PARAMETER;
  }
  UniqueCJSON root = parse(requestText, mutableText);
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

}  // namespace

HRESULT ParseRequestMsgToJSON(std::optional<std::string>* funcName, UniqueCJSON* params,
                              const char* requestText, std::optional<std::string>* randomId) {
  return ReadRequest(
      funcName, params, requestText, randomId,
      [](const char* text, char*) { return UniqueCJSON(cJSON_Parse(text)); }, nullptr);
}

HRESULT ParseRequestMsgToJSONInPlace(std::optional<std::string>* funcName, UniqueCJSON* params,
                                     char* requestText, std::optional<std::string>* randomId) {
  return ReadRequest(
      funcName, params, requestText, randomId,
      [](const char*, char* text) { return ParseJSONInPlace(text); }, requestText);
}

HRESULT ConverJSONArrayItemtoNULLEndString(int index, const cJSON* array, std::string& out) {
  const char* text = nullptr;
  if (HRESULT hr = JSONArrayItemText(index, array, text)) return hr;
  out = text;
  return 0;
}

HRESULT JSONArrayItemText(int index, const cJSON* array, const char*& out) {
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
